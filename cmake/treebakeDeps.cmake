# Locates liblzf and libuv as imported targets treebake::lzf and treebake::uv.
# Shared by the build and by the installed package config.
include_guard(GLOBAL)
find_package(Threads REQUIRED)

if(NOT TARGET treebake::lzf)
  find_path(TREEBAKE_LZF_INCLUDE lzf.h PATH_SUFFIXES liblzf)
  find_library(TREEBAKE_LZF_LIBRARY lzf)
  if(NOT TREEBAKE_LZF_INCLUDE OR NOT TREEBAKE_LZF_LIBRARY)
    message(FATAL_ERROR "liblzf not found (Debian package liblzf-dev)")
  endif()
  add_library(treebake::lzf UNKNOWN IMPORTED)
  set_target_properties(treebake::lzf PROPERTIES
    IMPORTED_LOCATION ${TREEBAKE_LZF_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${TREEBAKE_LZF_INCLUDE})
endif()

if(NOT TARGET treebake::uv)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TREEBAKE_UV REQUIRED IMPORTED_TARGET libuv)
  add_library(treebake::uv INTERFACE IMPORTED)
  set_target_properties(treebake::uv PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::TREEBAKE_UV)
endif()
