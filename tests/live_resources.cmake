# Builds tests/live_project against the installed package with each generator.
find_program(TREEBAKE_NINJA ninja)
set(live_generators "Unix Makefiles")
if(TREEBAKE_NINJA)
  list(APPEND live_generators Ninja)
endif()
foreach(generator ${live_generators})
  string(MAKE_C_IDENTIFIER "${generator}" id)
  string(TOLOWER "${id}" id)
  add_test(NAME live_resources_${id}
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/live_project
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/live-${id}
      "-DGENERATOR=${generator}"
      -DSANITIZE=${TREEBAKE_SANITIZE}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/live_project/check.cmake)
  set_tests_properties(live_resources_${id} PROPERTIES TIMEOUT 600)
endforeach()
