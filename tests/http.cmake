# treebake-serve against real clients: curl for every status and field, a hostile
# raw-socket client, and a real browser.
if(TARGET treebake AND TARGET treebake_serve)
  add_test(NAME serve_curl
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/http/serve_curl.sh $<TARGET_FILE:treebake>
      $<TARGET_FILE:treebake_serve> ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(serve_curl PROPERTIES TIMEOUT 120)
endif()
