# The output file's streaming write, linked with the command's own sources.
add_executable(output_file_test ${CMAKE_CURRENT_SOURCE_DIR}/output_file_test.cpp
               ${PROJECT_SOURCE_DIR}/treebake/output_file.cpp ${PROJECT_SOURCE_DIR}/treebake/sinks.cpp
               ${PROJECT_SOURCE_DIR}/treebake/temporary_files.cpp ${PROJECT_SOURCE_DIR}/treebake/protected_links.cpp)
target_link_libraries(output_file_test PRIVATE treebake::tool GTest::gtest_main)
target_compile_definitions(output_file_test PRIVATE TREEBAKE_TEST_WORK="${CMAKE_CURRENT_BINARY_DIR}/work")
gtest_discover_tests(output_file_test DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
