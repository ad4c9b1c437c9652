# Run by CTest in script mode. Configures a folder as the README's install step does
# (tests off), then runs over it the configure command that make build runs, and checks
# that the tests are on again and that make test refuses to find none.
#   cmake -DMAKE= -DSOURCE_DIR= -DWORK_DIR= -P check.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(run_options WORKING_DIRECTORY ${SOURCE_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../run_checked.cmake)

# What make test would run, without running it.
run(${MAKE} --no-print-directory -n test)
set(recipe "${last_output}")
string(REGEX MATCH "\ncmake -S \\. -B build [^\n]*" configure "\n${recipe}")
if(NOT configure)
  message(FATAL_ERROR "make test configures no build folder:\n${recipe}")
endif()
if(NOT recipe MATCHES "\nctest [^\n]*--no-tests=error")
  message(FATAL_ERROR "make test may report success with no tests:\n${recipe}")
endif()
string(STRIP "${configure}" configure)
string(REPLACE " -B build " " -B ${WORK_DIR} " configure "${configure}")

run(${CMAKE_COMMAND} -S . -B ${WORK_DIR} -DTREEBAKE_TESTS=OFF -DTREEBAKE_BENCH=OFF)
separate_arguments(configure UNIX_COMMAND "${configure}")
run(${configure})
file(STRINGS ${WORK_DIR}/CMakeCache.txt tests_option REGEX "^TREEBAKE_TESTS:")
if(NOT tests_option STREQUAL "TREEBAKE_TESTS:BOOL=ON")
  message(FATAL_ERROR "after make build over an install build: ${tests_option}")
endif()
if(NOT EXISTS ${WORK_DIR}/tests/CTestTestfile.cmake)
  message(FATAL_ERROR "after make build over an install build, no tests are configured")
endif()
