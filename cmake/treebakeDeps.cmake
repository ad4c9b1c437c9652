# Locates liblzf, libuv and OpenSSL's libcrypto as imported targets treebake::lzf,
# treebake::uv and treebake::crypto.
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

# SHA-1 and Base64 of the WebSocket handshake.
if(NOT TARGET treebake::crypto)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  add_library(treebake::crypto INTERFACE IMPORTED)
  set_target_properties(treebake::crypto PROPERTIES INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
endif()
