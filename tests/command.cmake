# The command's own tests: the sinks unit test (it links the command's sink source), and
# the four source forms compiled by their real compilers against the -binary archive.

add_executable(sinks_test ${CMAKE_CURRENT_SOURCE_DIR}/sinks_test.cpp ${PROJECT_SOURCE_DIR}/treebake/sinks.cpp)
target_link_libraries(sinks_test PRIVATE treebake::tool GTest::gtest_main)
gtest_discover_tests(sinks_test DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)

if(TARGET treebake)
  set(lang_source ${CMAKE_CURRENT_SOURCE_DIR}/lang)
  set(lang_work ${CMAKE_CURRENT_BINARY_DIR}/lang)
  set(lang_fixture ${lang_source}/fixture)
  file(GLOB_RECURSE lang_fixture_files CONFIGURE_DEPENDS ${lang_fixture}/*)

  add_executable(lang_checksum ${lang_source}/checksum.cpp)

  # The C++ client embeds the fixture as the command writes it by default.
  set(lang_header ${lang_work}/cpp/fixture_resources.h)
  add_custom_command(OUTPUT ${lang_header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${lang_work}/cpp
    COMMAND sh -c "\"$0\" \"$1\" \"$2\" >/dev/null" $<TARGET_FILE:treebake> ${lang_fixture} ${lang_header}
    COMMAND ${CMAKE_COMMAND} -E touch ${lang_header}
    DEPENDS treebake ${lang_fixture_files}
    COMMENT "Packing the fixture for the C++ client"
    VERBATIM)
  add_executable(lang_cpp_client ${lang_source}/cpp/client.cpp ${lang_header})
  target_include_directories(lang_cpp_client PRIVATE ${lang_work}/cpp)
  target_link_libraries(lang_cpp_client PRIVATE treebake::tool)

  foreach(form cpp csharp dlang go)
    add_test(NAME command_form_${form}
      COMMAND bash ${lang_source}/check_form.sh ${form} $<TARGET_FILE:treebake> ${lang_fixture}
              ${lang_work}/run-${form} $<TARGET_FILE:lang_checksum>
              $<TARGET_FILE:lang_cpp_client> ${lang_header})
    set_tests_properties(command_form_${form} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
  endforeach()
endif()
