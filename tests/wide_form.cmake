# The wide archive form through the C++ form compiled by the real compiler: a generated
# folder past the compact form's limits is packed and embedded, every file is read back
# through the reader, and the array is compared with the -binary archive.
if(TARGET treebake AND TARGET lang_checksum)
  set(wide_work ${CMAKE_CURRENT_BINARY_DIR}/wide)
  set(wide_fixture ${wide_work}/fixture)
  set(wide_header ${wide_work}/cpp/fixture_resources.h)
  set(wide_generator ${CMAKE_CURRENT_SOURCE_DIR}/lang/make_wide_fixture.sh)
  add_custom_command(OUTPUT ${wide_header}
    COMMAND bash ${wide_generator} ${wide_fixture}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${wide_work}/cpp
    COMMAND sh -c "\"$0\" \"$1\" \"$2\" >/dev/null 2>&1" $<TARGET_FILE:treebake> ${wide_fixture} ${wide_header}
    DEPENDS treebake ${wide_generator}
    COMMENT "Packing a folder past the compact index limits for the C++ client"
    VERBATIM)
  add_executable(wide_cpp_client ${CMAKE_CURRENT_SOURCE_DIR}/lang/cpp/client.cpp ${wide_header})
  target_include_directories(wide_cpp_client PRIVATE ${wide_work}/cpp)
  target_link_libraries(wide_cpp_client PRIVATE treebake::tool)

  add_test(NAME wide_form_cpp
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/lang/check_form.sh cpp $<TARGET_FILE:treebake> ${wide_fixture}
            ${wide_work}/run $<TARGET_FILE:lang_checksum> $<TARGET_FILE:wide_cpp_client> ${wide_header})
  set_tests_properties(wide_form_cpp PROPERTIES TIMEOUT 600)
  # The header really holds the wide form: its magic opens the array.
  add_test(NAME wide_form_cpp_magic COMMAND grep -q "^	0x56,0x52,0x77,0x00," ${wide_header})
endif()
