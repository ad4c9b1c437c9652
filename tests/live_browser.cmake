# The edit loop in a real browser: treebake-serve FOLDER and the live-reload script in
# Debian's chromium, driven by the puppeteer-core that scripts/install-deps installs.
find_program(TREEBAKE_NODE node)
if(TARGET treebake_serve AND TREEBAKE_NODE)
  add_test(NAME serve_live_browser
    COMMAND ${TREEBAKE_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/http/browser/live_test.mjs
      $<TARGET_FILE:treebake_serve> ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(serve_live_browser PROPERTIES TIMEOUT 120)
endif()
