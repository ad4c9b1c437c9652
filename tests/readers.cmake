# The readers for C#, D and Go (readers/), each built by its real compiler around the
# fixture archive and compared with the C++ reader; then their answers on damaged
# archives are compared with each other.

if(TARGET treebake)
  set(readers_source ${PROJECT_SOURCE_DIR}/readers)
  set(readers_work ${CMAKE_CURRENT_BINARY_DIR}/readers)
  add_executable(readers_probe_reference ${readers_source}/probe_reference.cpp)
  target_link_libraries(readers_probe_reference PRIVATE treebake::tool)

  set(reader_tests "")
  foreach(lang csharp dlang go)
    add_test(NAME reader_${lang}
      COMMAND bash ${readers_source}/check_reader.sh ${lang} $<TARGET_FILE:treebake>
              $<TARGET_FILE:readers_probe_reference> ${CMAKE_CURRENT_SOURCE_DIR}/lang/fixture
              ${readers_work}/${lang})
    set_tests_properties(reader_${lang} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
    list(APPEND reader_tests reader_${lang})
  endforeach()

  add_test(NAME readers_agree_on_damage
    COMMAND bash ${readers_source}/agree.sh ${readers_work} csharp dlang go)
  set_tests_properties(readers_agree_on_damage PROPERTIES DEPENDS "${reader_tests}"
                       SKIP_RETURN_CODE 77)
endif()
