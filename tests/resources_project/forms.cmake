# Run by CTest in script mode: how treebake_add_resources picks a form when configuring
# the project against the installed build (nothing is built): FORM EMBED with a compiler
# that lacks #embed fails and says why; under distcc or icecc the default is the C++
# form, since those compile where .incbin's file is not.
#   cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -P forms.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/assets)
file(WRITE ${WORK_DIR}/assets/a.txt "alpha")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot install ${BUILD_DIR}")
endif()

function(configure step)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/${step} -G "Unix Makefiles"
      -DASSETS=${WORK_DIR}/assets -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(status ${rc} PARENT_SCOPE)
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

configure(no-embed -DSITE_FORM=EMBED)
if(status EQUAL 0)
  # A compiler that has #embed: nothing to refuse here.
  message(STATUS "the default compiler has #embed; the refusal is not checked")
elseif(NOT output MATCHES "FORM EMBED needs a compiler with #embed")
  message(FATAL_ERROR "FORM EMBED without #embed: no clear message:\n${output}")
endif()

foreach(launcher /usr/bin/distcc icecc)
  string(MAKE_C_IDENTIFIER "${launcher}" step)
  configure(${step} -DCMAKE_CXX_COMPILER_LAUNCHER=${launcher})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring with ${launcher} failed:\n${output}")
  endif()
  file(READ ${WORK_DIR}/${step}/treebake-resources/app/site.cpp.in text)
  if(NOT text MATCHES "the archive as a C\\+\\+ byte array")
    message(FATAL_ERROR "with ${launcher} the default form is not the C++ form:\n${text}")
  endif()
endforeach()
