# Bytes of a page load in a real browser: treebake-serve with twins packed, and with its
# own compression, against the serve package on the same site.
find_program(TREEBAKE_NODE node)
if(TARGET treebake AND TARGET treebake_serve AND TREEBAKE_NODE)
  add_test(NAME serve_compress_browser
    COMMAND ${TREEBAKE_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/http/browser/compress_test.mjs $<TARGET_FILE:treebake>
      $<TARGET_FILE:treebake_serve> ${PROJECT_SOURCE_DIR}/examples/site ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(serve_compress_browser PROPERTIES TIMEOUT 120)
endif()
