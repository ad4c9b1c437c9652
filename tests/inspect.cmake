# test_inspect runs the built treebake-inspect beside the command.
if(TARGET test_inspect AND TARGET treebake_inspect)
  target_compile_definitions(test_inspect PRIVATE TREEBAKE_INSPECT="$<TARGET_FILE:treebake_inspect>")
  add_dependencies(test_inspect treebake_inspect)
endif()
