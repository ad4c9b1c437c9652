# treebake-serve against real clients: curl for every status and field, a hostile
# raw-socket client, and a real browser.
if(TARGET treebake AND TARGET treebake_serve)
  add_serve_test(serve_curl
    bash ${CMAKE_CURRENT_SOURCE_DIR}/http/serve_curl.sh $<TARGET_FILE:treebake>
      $<TARGET_FILE:treebake_serve> ${CMAKE_CURRENT_BINARY_DIR})
endif()

if(TARGET treebake AND TARGET treebake_serve)
  add_serve_test(serve_hostile_client
    /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/http/hostile_client.py $<TARGET_FILE:treebake>
      $<TARGET_FILE:treebake_serve> ${CMAKE_CURRENT_BINARY_DIR})
endif()

# The browser test needs Node.js and puppeteer-core, which scripts/install-deps puts in
# tests/http/browser/node_modules.
find_program(TREEBAKE_NODE node)
if(TARGET treebake AND TARGET treebake_serve AND TREEBAKE_NODE)
  add_test(NAME serve_browser
    COMMAND ${TREEBAKE_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/http/browser/browser_test.mjs $<TARGET_FILE:treebake>
      $<TARGET_FILE:treebake_serve> ${PROJECT_SOURCE_DIR}/examples/site ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(serve_browser PROPERTIES TIMEOUT 120)
endif()

if(TARGET treebake_serve)
  add_serve_test(serve_folder
    bash ${CMAKE_CURRENT_SOURCE_DIR}/http/serve_folder.sh $<TARGET_FILE:treebake_serve> ${CMAKE_CURRENT_BINARY_DIR})
endif()

# A built web app (client-side routes, header rules, content-hashed assets) in chromium.
if(TARGET treebake AND TARGET treebake_serve AND TREEBAKE_NODE)
  add_test(NAME serve_web_app_browser
    COMMAND ${TREEBAKE_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/http/browser/web_app_test.mjs $<TARGET_FILE:treebake>
      $<TARGET_FILE:treebake_serve> ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(serve_web_app_browser PROPERTIES TIMEOUT 120)
endif()
