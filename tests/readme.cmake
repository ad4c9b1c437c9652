# The README's programs built against the installed package and run, and its samples of
# command output compared with the real output (tests/readme/check.py --update rewrites
# them).
if(TARGET treebake AND TARGET treebake_inspect)
  set(readme_flags "")
  if(TREEBAKE_SANITIZE)
    set(readme_flags --sanitize)
  endif()
  add_test(NAME readme_blocks
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/readme/check.py ${PROJECT_BINARY_DIR}
      ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_BINARY_DIR}/readme ${readme_flags})
  set_tests_properties(readme_blocks PROPERTIES TIMEOUT 300)
endif()
