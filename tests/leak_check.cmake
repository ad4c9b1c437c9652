# Sanitizer build only: a program that leaks must be caught. Where LeakSanitizer cannot
# run (or is switched off), every leak in the suite would go unseen; this test says so.
if(TREEBAKE_SANITIZE)
  add_executable(leak_canary ${CMAKE_CURRENT_SOURCE_DIR}/leak_canary.cpp)
  add_test(NAME LeakSanitizer.ReportsALeak COMMAND leak_canary)
  set_tests_properties(LeakSanitizer.ReportsALeak PROPERTIES
    PASS_REGULAR_EXPRESSION "LeakSanitizer: detected memory leaks"
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
endif()
