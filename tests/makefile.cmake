# make test after the README's install build in the same folder: the Makefile's own
# configure step must switch the tests on again.
find_program(TREEBAKE_MAKE NAMES make gmake)
if(TREEBAKE_MAKE)
  add_test(NAME makefile_test_builds_its_tests
    COMMAND ${CMAKE_COMMAND} -DMAKE=${TREEBAKE_MAKE} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/makefile
      -P ${CMAKE_CURRENT_SOURCE_DIR}/makefile/check.cmake)
  set_tests_properties(makefile_test_builds_its_tests PROPERTIES TIMEOUT 300)
endif()
