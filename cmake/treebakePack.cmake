# Run at build time by treebake_add_resources under the Makefile generators:
#   cmake -DTREEBAKE=exe -DFOLDER=dir -DARCHIVE=file -DDEPFILE=file -DSETTINGS=file
#         -DINCLUDE=list -DEXCLUDE=list -DFORM=INCBIN|EMBED|CPP -DCOMPRESS=ON|OFF
#         -DTEMPLATE=file -DACCESSOR=file -P treebakePack.cmake
# Packs only when the stamp is older than something the last pack's depfile lists (every
# folder walked, so additions and removals count, and every file packed), than the
# options or than the command itself, or when a listed file has gone.
set(stamp "${ARCHIVE}.stamp")

function(stale result)
  set(${result} TRUE PARENT_SCOPE)
  foreach(f "${ARCHIVE}" "${DEPFILE}" "${stamp}")
    if(NOT EXISTS "${f}")
      return()
    endif()
  endforeach()
  foreach(f "${TREEBAKE}" "${SETTINGS}")
    if("${f}" IS_NEWER_THAN "${stamp}")
      return()
    endif()
  endforeach()
  # Make syntax: "target: dep \" one to a line, with "\ ", "\<tab>" and "\#" for those
  # characters and "$$" for "$". Blanks and ';' inside names are held as control
  # characters while the text is cut into a list.
  string(ASCII 1 space)
  string(ASCII 2 semicolon)
  string(ASCII 3 tab)
  file(READ "${DEPFILE}" text)
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REPLACE "\\ " "${space}" text "${text}")
  string(REPLACE "\\\t" "${tab}" text "${text}")
  string(REPLACE "\\#" "#" text "${text}")
  string(REPLACE "\\\n" " " text "${text}")
  string(REPLACE "$$" "$" text "${text}")
  # The target's own blanks are escaped, so its colon is the first one a blank follows.
  string(FIND "${text}" ": " colon)
  if(colon LESS 0)
    string(FIND "${text}" ":\n" colon)
  endif()
  if(colon LESS 0)
    return()
  endif()
  math(EXPR colon "${colon} + 1")
  string(SUBSTRING "${text}" ${colon} -1 text)
  string(REGEX REPLACE "[ \t\r\n]+" ";" deps "${text}")
  foreach(dep IN LISTS deps)
    if(dep STREQUAL "")
      continue()
    endif()
    string(REPLACE "${space}" " " dep "${dep}")
    string(REPLACE "${tab}" "\t" dep "${dep}")
    string(REPLACE "${semicolon}" ";" dep "${dep}")
    if(NOT EXISTS "${dep}" OR "${dep}" IS_NEWER_THAN "${stamp}")
      return()
    endif()
  endforeach()
  set(${result} FALSE PARENT_SCOPE)
endfunction()

stale(repack)
if(NOT repack)
  # A new template (the function's arguments changed) needs no new archive.
  if("${TEMPLATE}" IS_NEWER_THAN "${ACCESSOR}")
    include("${CMAKE_CURRENT_LIST_DIR}/treebakeDigest.cmake")
  endif()
  return()
endif()

set(args -quiet -d "${DEPFILE}")
if(FORM STREQUAL "CPP")
  list(APPEND args -cpp -v treebake_archive)
else()
  list(APPEND args -binary)
endif()
if(COMPRESS)
  list(APPEND args -compress)
endif()
# Stamped before the run, so a file changed while it packs is newer than the stamp.
file(TOUCH "${stamp}.new")
# An empty list selects as no list does; each is one argument, ';' and all.
execute_process(COMMAND "${TREEBAKE}" "${FOLDER}" "${ARCHIVE}" ${args} -i "${INCLUDE}" -x "${EXCLUDE}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${stamp}.new")
  message(FATAL_ERROR "treebake failed (${status}) packing ${FOLDER}")
endif()
file(RENAME "${stamp}.new" "${stamp}")
include("${CMAKE_CURRENT_LIST_DIR}/treebakeDigest.cmake")
