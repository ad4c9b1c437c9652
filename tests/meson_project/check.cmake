# Run by CTest in script mode: installs the build into a scratch prefix, sets up the
# Meson project over a folder made here with treebake on the PATH and treebake-tool.pc on
# the pkg-config path, then changes, adds and removes files and checks what the program
# reads and that ninja does work only when something changed.
#   cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DMESON= -DNINJA= [-DSANITIZE=] -P check.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(assets ${WORK_DIR}/assets)
set(build ${WORK_DIR}/build)

include(${CMAKE_CURRENT_LIST_DIR}/../run_checked.cmake)

# Builds; the log must match expect and must not match reject.
function(build step expect reject)
  run(${NINJA} -C ${build})
  if(expect AND NOT last_log MATCHES "${expect}")
    message(FATAL_ERROR "${step}: the build did not do '${expect}':\n${last_log}")
  endif()
  if(reject AND last_log MATCHES "${reject}")
    message(FATAL_ERROR "${step}: the build did '${reject}':\n${last_log}")
  endif()
endfunction()

function(expect step)
  run(${build}/app a.txt sub/b.txt c.txt)
  foreach(line ${ARGN})
    if(NOT last_log MATCHES "(^|\n)${line}\n")
      message(FATAL_ERROR "${step}: expected '${line}' in:\n${last_log}")
    endif()
  endforeach()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
set(ENV{PATH} "${WORK_DIR}/prefix/bin:$ENV{PATH}")
set(ENV{PKG_CONFIG_PATH} ${WORK_DIR}/prefix/lib/pkgconfig)
# A compiler named outright: Meson would otherwise put a compiler cache it finds in front
# of it, whose server would outlive the test.
set(ENV{CXX} c++)
file(WRITE ${assets}/a.txt "alpha")
file(WRITE ${assets}/sub/b.txt "beta")
set(flags "")
if(SANITIZE)  # a sanitized library links only into a sanitized program
  set(flags -Db_sanitize=address,undefined)
endif()
run(${MESON} setup ${build} ${SOURCE_DIR} -Dassets=${assets} ${flags})

set(work "Generating|Compiling|Linking")
build("first build" "Linking" "")
expect("first build" "a.txt: alpha" "sub/b.txt: beta" "c.txt: \\(none\\)")
build("second build" "no work to do" "${work}")

file(TOUCH ${assets}/a.txt)
build("after touching a file" "" "Compiling|Linking")
build("build after touching" "no work to do" "${work}")

file(WRITE ${assets}/a.txt "alpha 2")
build("after changing a file" "Linking" "")
expect("after changing a file" "a.txt: alpha 2")

file(WRITE ${assets}/c.txt "gamma")
build("after adding a file" "Linking" "")
expect("after adding a file" "c.txt: gamma")

file(REMOVE_RECURSE ${assets}/sub)
build("after removing a folder" "Linking" "")
expect("after removing a folder" "sub/b.txt: \\(none\\)" "a.txt: alpha 2" "c.txt: gamma")
build("last build" "no work to do" "${work}")
