# Builds tests/resources_project against the installed package with both generators,
# and against the source tree with Ninja; each changes, adds and removes files.
find_program(TREEBAKE_NINJA ninja)
set(resources_generators "Unix Makefiles")
if(TREEBAKE_NINJA)
  list(APPEND resources_generators Ninja)
endif()
foreach(generator ${resources_generators})
  string(MAKE_C_IDENTIFIER "${generator}" id)
  string(TOLOWER "${id}" id)
  add_test(NAME resources_${id}
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/resources_project
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/resources-${id}
      "-DGENERATOR=${generator}"
      -DSANITIZE=${TREEBAKE_SANITIZE}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/resources_project/check.cmake)
  set_tests_properties(resources_${id} PROPERTIES TIMEOUT 600)
endforeach()
if(TREEBAKE_NINJA)
  add_test(NAME resources_source_tree
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/resources_project
      -DSOURCE_TREE=${PROJECT_SOURCE_DIR}
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/resources-source
      -DGENERATOR=Ninja
      -DSANITIZE=${TREEBAKE_SANITIZE}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/resources_project/check.cmake)
  set_tests_properties(resources_source_tree PROPERTIES TIMEOUT 900)
endif()

# The same project through each compiler cache, under each generator.
find_program(TREEBAKE_CCACHE ccache)
find_program(TREEBAKE_SCCACHE sccache)
set(resources_caches "")
if(TREEBAKE_CCACHE)
  list(APPEND resources_caches ccache ccache-incbin)
endif()
if(TREEBAKE_SCCACHE)
  list(APPEND resources_caches sccache)
endif()
foreach(generator ${resources_generators})
  foreach(cache ${resources_caches})
    string(MAKE_C_IDENTIFIER "${cache}_${generator}" id)
    string(TOLOWER "${id}" id)
    add_test(NAME resources_cache_${id}
      COMMAND ${CMAKE_COMMAND}
        -DBUILD_DIR=${CMAKE_BINARY_DIR}
        -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/resources_project
        -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/resources-cache-${id}
        "-DGENERATOR=${generator}" -DCACHE=${cache}
        -DSANITIZE=${TREEBAKE_SANITIZE}
        -P ${CMAKE_CURRENT_SOURCE_DIR}/resources_project/cache.cmake)
    set_tests_properties(resources_cache_${id} PROPERTIES TIMEOUT 600)
  endforeach()
endforeach()
