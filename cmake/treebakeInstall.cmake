# Installs the commands, the library, its headers, the manual pages and a package config:
# find_package(treebake) then gives treebake::tool, the commands treebake::treebake and
# treebake::inspect, treebake_add_resources(), and treebake::webview where it was built
# and WebKitGTK is found; lib/pkgconfig/treebake-tool.pc gives
# the library to builds without CMake.
include(CMakePackageConfigHelpers)
install(TARGETS treebake_tool EXPORT treebakeTargets ARCHIVE DESTINATION lib LIBRARY DESTINATION lib)
if(TARGET treebake_webview)
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tool DESTINATION include FILES_MATCHING PATTERN "*.h")
  # The adapter's own export set: a consumer without WebKitGTK still loads the package.
  install(TARGETS treebake_webview EXPORT treebakeWebviewTargets ARCHIVE DESTINATION lib LIBRARY DESTINATION lib)
  install(EXPORT treebakeWebviewTargets NAMESPACE treebake:: DESTINATION lib/cmake/treebake)
else()
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tool DESTINATION include FILES_MATCHING PATTERN "*.h"
    PATTERN "webview" EXCLUDE)
endif()
install(EXPORT treebakeTargets NAMESPACE treebake:: DESTINATION lib/cmake/treebake)
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/treebakeConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/treebakeConfig.cmake INSTALL_DESTINATION lib/cmake/treebake)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/treebakeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/treebakeConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/treebakeConfigVersion.cmake
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/treebakeDeps.cmake
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/treebakeResources.cmake
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/treebakePack.cmake
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/treebakeAccessor.cmake
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/treebakeLive.cmake
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/treebakeDigest.cmake
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/treebakeWebview.cmake
  DESTINATION lib/cmake/treebake)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/treebake-tool.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/treebake-tool.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/treebake-tool.pc DESTINATION lib/pkgconfig)
