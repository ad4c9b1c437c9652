# Locates liblzf, libuv, OpenSSL's libcrypto, http_parser, libbrotlienc and libdeflate as
# imported targets treebake::lzf, treebake::uv, treebake::crypto, treebake::http_parser,
# treebake::brotli and treebake::deflate.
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

# The HTTP server's request parser.
if(NOT TARGET treebake::http_parser)
  find_path(TREEBAKE_HTTP_PARSER_INCLUDE http_parser.h)
  find_library(TREEBAKE_HTTP_PARSER_LIBRARY http_parser)
  if(NOT TREEBAKE_HTTP_PARSER_INCLUDE OR NOT TREEBAKE_HTTP_PARSER_LIBRARY)
    message(FATAL_ERROR "http_parser not found (Debian package libhttp-parser-dev)")
  endif()
  add_library(treebake::http_parser UNKNOWN IMPORTED)
  set_target_properties(treebake::http_parser PROPERTIES
    IMPORTED_LOCATION ${TREEBAKE_HTTP_PARSER_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${TREEBAKE_HTTP_PARSER_INCLUDE})
endif()

# The brotli and gzip forms of web files: the packer's twins, the server's own compression.
if(NOT TARGET treebake::brotli)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TREEBAKE_BROTLI IMPORTED_TARGET libbrotlienc)
  if(NOT TREEBAKE_BROTLI_FOUND)
    message(FATAL_ERROR "libbrotlienc not found (Debian package libbrotli-dev)")
  endif()
  add_library(treebake::brotli INTERFACE IMPORTED)
  set_target_properties(treebake::brotli PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::TREEBAKE_BROTLI)
endif()

if(NOT TARGET treebake::deflate)
  find_path(TREEBAKE_DEFLATE_INCLUDE libdeflate.h)
  find_library(TREEBAKE_DEFLATE_LIBRARY deflate)
  if(NOT TREEBAKE_DEFLATE_INCLUDE OR NOT TREEBAKE_DEFLATE_LIBRARY)
    message(FATAL_ERROR "libdeflate not found (Debian package libdeflate-dev)")
  endif()
  add_library(treebake::deflate UNKNOWN IMPORTED)
  set_target_properties(treebake::deflate PROPERTIES
    IMPORTED_LOCATION ${TREEBAKE_DEFLATE_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${TREEBAKE_DEFLATE_INCLUDE})
endif()
