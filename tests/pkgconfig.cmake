# The installed treebake-tool.pc, used by a plain Makefile project.
find_program(TREEBAKE_PKG_CONFIG pkg-config)
find_program(TREEBAKE_MAKE NAMES make gmake)
if(TREEBAKE_PKG_CONFIG AND TREEBAKE_MAKE)
  add_test(NAME pkgconfig_makefile_project
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/pkgconfig
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/pkgconfig -DMAKE=${TREEBAKE_MAKE} -DSANITIZE=${TREEBAKE_SANITIZE}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/pkgconfig/check.cmake)
  set_tests_properties(pkgconfig_makefile_project PROPERTIES TIMEOUT 300)
endif()
