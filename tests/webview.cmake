# The WebKitGTK adapter in a real WebKit view under Xvfb, against Chromium's rendering of
# the same page over HTTP (tests/webview/run.sh). Skipped, saying why, without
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
else()
  if(NOT TARGET treebake_webview)
    set(why "webkit2gtk-4.1 not found (pkg-config)")
  else()
    set(why "a sanitizer build: GTK's and WebKit's own leaks would fail it")
  endif()
  add_test(NAME webview_scheme COMMAND sh -c "echo 'webview tests skipped: ${why}'; exit 77")
  set_tests_properties(webview_scheme PROPERTIES SKIP_RETURN_CODE 77)
endif()
