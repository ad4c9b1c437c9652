# The WebKitGTK adapter in a real WebKit view under Xvfb, against Chromium's rendering of
# the same page over HTTP (tests/webview/run.sh), and the example built against the
# installed package, live (tests/webview/live.sh). Skipped, saying why, without
# WebKitGTK, and in the sanitizer builds, where GTK's and WebKit's own leaks and
# uninstrumented code would be reported as ours.
if(TARGET treebake_webview AND TARGET treebake_serve AND NOT TREEBAKE_SANITIZE AND NOT TREEBAKE_TSAN)
  add_executable(webview_test ${CMAKE_CURRENT_SOURCE_DIR}/webview/webview_test.cpp)
  treebake_add_resources(webview_test FOLDER ${PROJECT_SOURCE_DIR}/examples/site NAME site)
  target_link_libraries(webview_test PRIVATE treebake::webview)
  target_compile_definitions(webview_test PRIVATE WEBVIEW_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/webview")
  add_test(NAME webview_scheme
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/webview/run.sh $<TARGET_FILE:webview_test>
      $<TARGET_FILE:treebake_webview_example> $<TARGET_FILE:treebake_serve> ${PROJECT_SOURCE_DIR}/examples/site
      ${CMAKE_CURRENT_BINARY_DIR}/webview)
  set_tests_properties(webview_scheme PROPERTIES TIMEOUT 400)
  # The example from the installed package, in Debug: a live edit reloads the page.
  add_test(NAME webview_live
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/webview/live.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR}
      ${CMAKE_CURRENT_BINARY_DIR}/webview_live)
  set_tests_properties(webview_live PROPERTIES TIMEOUT 600)
else()
  if(NOT TARGET treebake_webview)
    set(why "webkit2gtk-4.1 not found (pkg-config)")
  else()
    set(why "a sanitizer build: GTK's and WebKit's own leaks would fail it")
  endif()
  foreach(name webview_scheme webview_live)
    add_test(NAME ${name} COMMAND sh -c "echo 'webview tests skipped: ${why}'; exit 77")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  endforeach()
endif()
