# Run by CTest in script mode: installs the build into a scratch prefix and builds
# tests/pkgconfig with make, finding the library only through pkg-config.
#   cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DMAKE= [-DSANITIZE=] -P check.cmake
file(REMOVE_RECURSE ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../run_checked.cmake)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
file(COPY ${SOURCE_DIR}/Makefile ${SOURCE_DIR}/main.cpp DESTINATION ${WORK_DIR}/project)
file(WRITE ${WORK_DIR}/assets/index.html "<p>hello</p>")
file(WRITE ${WORK_DIR}/assets/css/site.css "p { color: red }")
set(ENV{PKG_CONFIG_PATH} ${WORK_DIR}/prefix/lib/pkgconfig)
run(pkg-config --cflags --libs treebake-tool)
if(NOT last_output MATCHES "-I${WORK_DIR}/prefix/lib/pkgconfig/../../include .*-ltreebake_tool")
  message(FATAL_ERROR "pkg-config does not point into the install:\n${last_output}")
endif()
set(flags "")
if(SANITIZE)  # a sanitized library links only into a sanitized program
  set(flags "CXX=c++ -fsanitize=address,undefined")
endif()
run(${MAKE} -C ${WORK_DIR}/project TREEBAKE=${WORK_DIR}/prefix/bin/treebake ASSETS=${WORK_DIR}/assets ${flags})
run(${WORK_DIR}/project/app index.html CSS/SITE.CSS)
if(NOT last_output STREQUAL "index.html: <p>hello</p>\nCSS/SITE.CSS: p { color: red }\n")
  message(FATAL_ERROR "the program reads:\n${last_output}")
endif()
