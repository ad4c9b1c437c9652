# The commands and their manual pages: one version, --help and --version everywhere,
# and each page naming the other commands.
if(TARGET treebake AND TARGET treebake_inspect AND TARGET treebake_serve)
  add_test(NAME commands_version_and_manuals
    COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} -DMAN_DIR=${PROJECT_BINARY_DIR}/man
      -DTREEBAKE=$<TARGET_FILE:treebake> -DTREEBAKE_INSPECT=$<TARGET_FILE:treebake_inspect>
      -DTREEBAKE_SERVE=$<TARGET_FILE:treebake_serve>
      -P ${CMAKE_CURRENT_SOURCE_DIR}/man/check.cmake)
endif()
