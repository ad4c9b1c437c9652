# The README's Meson recipe, tested with Debian's meson and ninja.
find_program(TREEBAKE_MESON meson)
find_program(TREEBAKE_NINJA ninja)
find_program(TREEBAKE_PKG_CONFIG pkg-config)
if(TREEBAKE_MESON AND TREEBAKE_NINJA AND TREEBAKE_PKG_CONFIG)
  add_test(NAME meson_project
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/meson_project
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/meson -DMESON=${TREEBAKE_MESON} -DNINJA=${TREEBAKE_NINJA}
      -DSANITIZE=${TREEBAKE_SANITIZE}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/meson_project/check.cmake)
  set_tests_properties(meson_project PROPERTIES TIMEOUT 300)
endif()
