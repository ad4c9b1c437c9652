# Run by CTest in script mode. Installs the build (unless SOURCE_TREE is set, which adds
# the source tree instead), builds the project with GENERATOR over a folder made here,
# then changes, adds and removes files and checks what the program reads and what each
# build did.
# CONFIGURE_FLAGS are added to the project's configuration (a compiler, SITE_FORM);
# SITE_ACCESSOR names the accessor that site gets (site.cpp unless given), SITE_FORM_TEXT
# a text it must hold.
#   cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DGENERATOR= [-DSOURCE_TREE=] [-DSANITIZE=]
#         [-DCONFIGURE_FLAGS=] [-DSITE_ACCESSOR=] [-DSITE_FORM_TEXT=] -P check.cmake
file(REMOVE_RECURSE ${WORK_DIR})
if(NOT SITE_ACCESSOR)
  set(SITE_ACCESSOR site.cpp)
endif()
set(assets ${WORK_DIR}/assets)
set(build ${WORK_DIR}/build)

include(${CMAKE_CURRENT_LIST_DIR}/../run_checked.cmake)

function(write name text)
  file(WRITE ${assets}/${name} "${text}")
endfunction()

# Builds, then checks the build's log against what should and should not have happened.
function(build step)
  cmake_parse_arguments(arg "" "" "EXPECT;REJECT" ${ARGN})
  run(${CMAKE_COMMAND} --build ${build} --parallel 4)
  foreach(pattern ${arg_EXPECT})
    if(NOT last_log MATCHES "${pattern}")
      message(FATAL_ERROR "${step}: the build did not do '${pattern}':\n${last_log}")
    endif()
  endforeach()
  foreach(pattern ${arg_REJECT})
    if(last_log MATCHES "${pattern}")
      message(FATAL_ERROR "${step}: the build did '${pattern}':\n${last_log}")
    endif()
  endforeach()
endfunction()

# Runs the program on the paths and compares each archive's answer for each.
function(expect step)
  run(${build}/app a.txt /SUB/B.TXT c.txt skip.tmp old.bak img/pic.png "odd name/x#y $z.txt")
  if(NOT last_log MATCHES "one copy: yes")
    message(FATAL_ERROR "${step}: the two sources see different bytes:\n${last_log}")
  endif()
  foreach(line ${ARGN})
    if(NOT last_log MATCHES "(^|\n)${line}\n")
      message(FATAL_ERROR "${step}: expected '${line}' in:\n${last_log}")
    endif()
  endforeach()
endfunction()

set(no_work "Linking|Building|Packing")
set(generated ${build}/treebake-resources/app)

# Files rewritten since the marker was made fail the step.
function(mark)
  file(TOUCH ${WORK_DIR}/marker)
endfunction()
function(untouched step)
  foreach(f ${ARGN})
    if(${generated}/${f} IS_NEWER_THAN ${WORK_DIR}/marker)
      message(FATAL_ERROR "${step}: ${f} was written again")
    endif()
  endforeach()
endfunction()

write(a.txt "alpha")
write(sub/b.txt "beta")
# Long enough for -compress to give it twins (COMPRESS below); every other file is too short.
string(REPEAT "kept, and kept again; " 20 kept_text)
write(sub/keep.txt "${kept_text}")
write(skip.tmp "temporary")
write(img/pic.png "not really a png")
write("odd name/x#y $z.txt" "odd")  # escaped in the depfile
write(old.bak "backup")
write(drafts/d.txt "draft")

set(flags "")
if(SANITIZE)
  set(flags "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
endif()
if(SOURCE_TREE)
  list(APPEND flags -DTREEBAKE_SOURCE_DIR=${SOURCE_TREE})
else()
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
  list(APPEND flags -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
endif()
list(APPEND flags ${CONFIGURE_FLAGS})
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR} -DASSETS=${assets} ${flags})

build("first build" EXPECT "Linking")
if(SITE_FORM_TEXT)
  file(READ ${generated}/${SITE_ACCESSOR} text)
  string(FIND "${text}" "${SITE_FORM_TEXT}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${SITE_ACCESSOR} lacks '${SITE_FORM_TEXT}':\n${text}")
  endif()
endif()
expect("first build"
  "site a.txt: alpha" "site /SUB/B.TXT: beta" "site c.txt: \\(none\\)" "site skip.tmp: \\(none\\)"
  "site old.bak: \\(none\\)" "site_cpp old.bak: \\(none\\)"
  "site img/pic.png: not really a png"
  "site_cpp a.txt: alpha" "site_cpp /SUB/B.TXT: beta" "site_cpp img/pic.png: \\(none\\)")

# Each list form leaves out (or takes in) exactly what its patterns say.
run(${CMAKE_COMMAND} --build ${build} --target lists)
run(${build}/lists)
set(kept "a.txt|img/pic.png|odd name/x#y $z.txt|sub/b.txt|sub/keep.txt")
foreach(line "quoted: ${kept}" "unquoted: ${kept}" "arguments: ${kept}" "variable: ${kept}"
    "variable_unquoted: ${kept}" "mixed: ${kept}" "included: a.txt|img/pic.png|odd name/x#y $z.txt"
    "included_arguments: a.txt|img/pic.png|odd name/x#y $z.txt"
    "compressed: sub/b.txt|sub/keep.txt|sub/keep.txt.br|sub/keep.txt.gz")
  string(FIND "\n${last_log}" "\n${line}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "list forms: expected '${line}' in:\n${last_log}")
  endif()
endforeach()

mark()
build("second build" REJECT ${no_work})
untouched("second build" site.bin site_cpp.inc ${SITE_ACCESSOR} site_cpp.cpp)
if(GENERATOR MATCHES "Makefiles")
  untouched("second build" site.bin.stamp site_cpp.inc.stamp)  # treebake did not run
endif()

# Touched but unchanged: packed again at most, nothing compiled or linked.
file(TOUCH ${assets}/a.txt)
mark()
build("after touching a file" REJECT "Linking|Building")
untouched("after touching a file" site.bin site_cpp.inc ${SITE_ACCESSOR} site_cpp.cpp)
build("build after touching" REJECT ${no_work})

write(a.txt "alpha 2")
build("after changing a file" EXPECT "Linking")
# The accessors carry the SHA-256 of what they embed, so compiler caches see a change.
foreach(pair site.bin:${SITE_ACCESSOR} site_cpp.inc:site_cpp.cpp)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 embedded)
  list(GET pair 1 accessor)
  file(SHA256 ${generated}/${embedded} digest)
  file(READ ${generated}/${accessor} text)
  string(FIND "${text}" "\"${digest}\"" at)
  if(at LESS 0)
    message(FATAL_ERROR "${accessor} does not carry the SHA-256 of ${embedded}:\n${text}")
  endif()
endforeach()
expect("after changing a file" "site a.txt: alpha 2" "site_cpp a.txt: alpha 2")

write("odd name/x#y $z.txt" "odd 2")
build("after changing an oddly named file" EXPECT "Linking")
expect("after changing an oddly named file" "site odd name/x#y \\$z.txt: odd 2")

# A name no depfile can spell is still an input, named through a link beside the
# depfile. Quoted throughout: unquoted, CMake would cut the name at its ';'.
function(expect_semicolon step text)
  execute_process(COMMAND ${build}/app "semi;colon.txt" OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${out}" "site semi;colon.txt: ${text}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "${step}: expected 'site semi;colon.txt: ${text}' in:\n${out}${err}")
  endif()
endfunction()
file(WRITE "${assets}/semi;colon.txt" "semi 1")
build("after adding a file named with ';'" EXPECT "Linking" REJECT "cannot be written in the depfile")
expect_semicolon("after adding a file named with ';'" "semi 1")
file(WRITE "${assets}/semi;colon.txt" "semi 2")
build("after changing a file named with ';'" EXPECT "Linking")
expect_semicolon("after changing a file named with ';'" "semi 2")

write(c.txt "gamma")
build("after adding a file" EXPECT "Linking")
expect("after adding a file" "site c.txt: gamma" "site_cpp c.txt: gamma")

file(REMOVE ${assets}/sub/b.txt)
build("after removing a file" EXPECT "Linking")
expect("after removing a file" "site /SUB/B.TXT: \\(none\\)" "site_cpp /SUB/B.TXT: \\(none\\)"
  "site c.txt: gamma")

file(REMOVE_RECURSE ${assets}/img)
build("after removing a folder" EXPECT "Linking")
expect("after removing a folder" "site img/pic.png: \\(none\\)" "site a.txt: alpha 2")
build("last build" REJECT ${no_work})

# The installed inspect command reads what the build packed.
if(NOT SOURCE_TREE)
  foreach(page treebake.1 treebake-inspect.1)
    if(NOT EXISTS ${WORK_DIR}/prefix/share/man/man1/${page})
      message(FATAL_ERROR "the manual page ${page} is not installed")
    endif()
  endforeach()
  run(${WORK_DIR}/prefix/bin/treebake-inspect ${generated}/site.bin verify)
  run(${WORK_DIR}/prefix/bin/treebake-inspect ${generated}/site_cpp.inc list)
  if(NOT last_log MATCHES "  a\\.txt\n.*  c\\.txt\n")
    message(FATAL_ERROR "the C++ form's listing lacks a.txt or c.txt:\n${last_log}")
  endif()
endif()

# Excluded files are not inputs: changing one packs nothing new.
write(skip.tmp "changed")
build("after changing an excluded file" REJECT "Linking|Building")

# Another build folder packs the same bytes and generates the same text but for the
# paths the build chose.
if(NOT SOURCE_TREE)
  set(other ${WORK_DIR}/other-build)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${other} -G ${GENERATOR} -DASSETS=${assets} ${flags})
  run(${CMAKE_COMMAND} --build ${other} --target app --parallel 4)
  foreach(f site.bin site_cpp.inc site.h ${SITE_ACCESSOR} site_cpp.h site_cpp.cpp)
    file(READ ${generated}/${f} here HEX)
    file(READ ${other}/treebake-resources/app/${f} there HEX)
    if(f MATCHES "\\.(h|c|cpp)$")
      file(READ ${generated}/${f} here)
      file(READ ${other}/treebake-resources/app/${f} there)
      string(REPLACE "${other}" "${build}" there "${there}")
    endif()
    if(NOT here STREQUAL there)
      message(FATAL_ERROR "${f} differs between two build folders:\n${here}\n${there}")
    endif()
  endforeach()
endif()
