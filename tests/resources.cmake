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

# FORM EMBED with Debian's clang 19, which has #embed: a C accessor when the project has
# C, a C++ one otherwise, one under each generator. Not in a sanitized build, whose
# library needs the GCC sanitizer runtime that clang's cannot stand in for.
find_program(TREEBAKE_CLANG19 clang-19)
find_program(TREEBAKE_CLANGXX19 clang++-19)
if(TREEBAKE_CLANG19 AND TREEBAKE_CLANGXX19 AND TREEBAKE_NINJA AND NOT TREEBAKE_SANITIZE)
  foreach(embed "c;Ninja;site.c" "cxx;Unix Makefiles;site.cpp")
    list(GET embed 0 lang)
    list(GET embed 1 generator)
    list(GET embed 2 accessor)
    set(configure "-DCMAKE_CXX_COMPILER=${TREEBAKE_CLANGXX19}" -DSITE_FORM=EMBED)
    if(lang STREQUAL "c")
      list(APPEND configure "-DCMAKE_C_COMPILER=${TREEBAKE_CLANG19}" -DWITH_C=ON)
    endif()
    string(REPLACE ";" "\\;" configure "${configure}")
    add_test(NAME resources_embed_${lang}
      COMMAND ${CMAKE_COMMAND}
        -DBUILD_DIR=${CMAKE_BINARY_DIR}
        -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/resources_project
        -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/resources-embed-${lang}
        "-DGENERATOR=${generator}" "-DCONFIGURE_FLAGS=${configure}"
        -DSITE_ACCESSOR=${accessor} "-DSITE_FORM_TEXT=#embed \"site.bin\""
        -P ${CMAKE_CURRENT_SOURCE_DIR}/resources_project/check.cmake)
    set_tests_properties(resources_embed_${lang} PROPERTIES TIMEOUT 600)
  endforeach()
endif()

# The .incbin accessor of each object format, checked in the object clang makes for a
# target of that format.
find_program(TREEBAKE_LLVM_NM NAMES llvm-nm-19 llvm-nm)
find_program(TREEBAKE_LLVM_OBJDUMP NAMES llvm-objdump-19 llvm-objdump)
if(TREEBAKE_CLANGXX19 AND TREEBAKE_LLVM_NM AND TREEBAKE_LLVM_OBJDUMP)
  add_test(NAME resources_incbin_object_formats
    COMMAND ${CMAKE_COMMAND}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/incbin-formats
      -DTREEBAKE=$<TARGET_FILE:treebake>
      -DCLANGXX=${TREEBAKE_CLANGXX19} -DNM=${TREEBAKE_LLVM_NM} -DOBJDUMP=${TREEBAKE_LLVM_OBJDUMP}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/resources_project/incbin_formats.cmake)
endif()

add_test(NAME resources_form_choice
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${CMAKE_BINARY_DIR}
    -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/resources_project
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/resources-forms
    -P ${CMAKE_CURRENT_SOURCE_DIR}/resources_project/forms.cmake)
