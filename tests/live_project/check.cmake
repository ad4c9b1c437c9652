# Run by CTest in script mode: installs the build, builds tests/live_project in Debug
# (live) and in Release (embedded) with GENERATOR, edits a file under the running
# program and checks that no build is needed for it.
#   cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DGENERATOR= [-DSANITIZE=] -P check.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(assets ${WORK_DIR}/assets)

include(${CMAKE_CURRENT_LIST_DIR}/../run_checked.cmake)

function(expect step)
  foreach(line ${ARGN})
    if(NOT last_log MATCHES "(^|\n)${line}\n")
      message(FATAL_ERROR "${step}: expected '${line}' in:\n${last_log}")
    endif()
  endforeach()
endfunction()

function(reject step pattern)
  if(last_log MATCHES "${pattern}")
    message(FATAL_ERROR "${step}: did '${pattern}':\n${last_log}")
  endif()
endfunction()

file(WRITE ${assets}/a.txt "alpha")
file(WRITE ${assets}/sub/b.txt "beta")
file(WRITE ${assets}/skip.tmp "temporary")

set(flags -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DASSETS=${assets})
if(SANITIZE)
  list(APPEND flags "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
endif()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
set(packing "Packing|Checking")

# Debug: nothing packed at build time; the program reads the folder and sees an edit.
set(debug ${WORK_DIR}/debug)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${debug} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Debug ${flags})
run(${CMAKE_COMMAND} --build ${debug})
reject("debug build" "${packing}")
run(${debug}/live_app skip.tmp)
expect("debug, excluded file" "site skip.tmp: \\(none\\)" "live: yes")
run(${debug}/live_app /SUB/B.TXT ${assets}/sub/b.txt "beta 2")
expect("debug, edit" "site /SUB/B.TXT: beta" "live: yes" "changed sub/b.txt" "site /SUB/B.TXT: beta 2"
  "before: beta")
run(${CMAKE_COMMAND} --build ${debug})
reject("debug build after the edit" "${packing}|Building|Linking")

# Release: embedded as without LIVE; the folder is not read at run time.
set(release ${WORK_DIR}/release)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${release} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release ${flags})
run(${CMAKE_COMMAND} --build ${release})
expect("release build" ".*(Packing|Checking).*")
file(RENAME ${assets} ${WORK_DIR}/away)
run(${release}/live_app sub/b.txt)
expect("release, folder moved away" "site sub/b.txt: beta 2" "live: no")
run(${release}/live_app skip.tmp)
expect("release, excluded file" "site skip.tmp: \\(none\\)")
