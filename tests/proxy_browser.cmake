# A page's fetch and WebSocket through treebake-serve --proxy, in Debian's chromium (the
# harness of tests/http/browser), to the Python backend of tests/http/proxy_backend.py.
find_program(TREEBAKE_NODE node)
if(TARGET treebake AND TARGET treebake_serve AND TREEBAKE_NODE)
  add_test(NAME serve_proxy_browser
    COMMAND ${TREEBAKE_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/http/browser/proxy_test.mjs $<TARGET_FILE:treebake>
      $<TARGET_FILE:treebake_serve> ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(serve_proxy_browser PROPERTIES TIMEOUT 120)
endif()
