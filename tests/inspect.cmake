# test_inspect runs the built treebake-inspect beside the command, and reads files
# through the inspect command's own archive_file.
if(TARGET test_inspect AND TARGET treebake_inspect)
  target_compile_definitions(test_inspect PRIVATE TREEBAKE_INSPECT="$<TARGET_FILE:treebake_inspect>")
  target_sources(test_inspect PRIVATE ${PROJECT_SOURCE_DIR}/inspect/archive_file.cpp
                 ${PROJECT_SOURCE_DIR}/treebake/sinks.cpp)
  target_include_directories(test_inspect PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(test_inspect treebake_inspect)
endif()
