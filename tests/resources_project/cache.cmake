# Run by CTest in script mode. Builds the project's app through a real compiler cache
# (CACHE: ccache, ccache-incbin for ccache with sloppiness=incbin, or sccache) with
# GENERATOR, in a cache folder of its own, and checks that a changed resource is read
# back changed after one build every time, also when the cache already holds the object
# of an earlier state of the folder; then that rebuilding unchanged sources is served
# from the cache wherever the cache takes the unit.
#   cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DGENERATOR= -DCACHE= [-DSANITIZE=] -P cache.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(assets ${WORK_DIR}/assets)
set(build ${WORK_DIR}/build)
set(sccache_started FALSE)

function(fail text)
  if(sccache_started)
    execute_process(COMMAND sccache --stop-server OUTPUT_QUIET ERROR_QUIET)
  endif()
  message(FATAL_ERROR "${CACHE}, ${GENERATOR}: ${text}")
endfunction()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}${err}" PARENT_SCOPE)
endfunction()

# Units the cache answered from what it holds, and units it had to compile, since the
# statistics were zeroed.
function(cache_counts hits misses)
  if(CACHE STREQUAL "sccache")
    run(sccache --show-stats)
    string(REGEX MATCH "\nCache hits +([0-9]+)" found "\n${last_output}")
    set(h ${CMAKE_MATCH_1})
    string(REGEX MATCH "\nCache misses +([0-9]+)" found "\n${last_output}")
    set(m ${CMAKE_MATCH_1})
  else()
    run(ccache --print-stats)
    set(h 0)
    foreach(kind direct_cache_hit preprocessed_cache_hit)
      string(REGEX MATCH "(^|\n)${kind}\t([0-9]+)" found "${last_output}")
      math(EXPR h "${h} + ${CMAKE_MATCH_2}")
    endforeach()
    string(REGEX MATCH "(^|\n)cache_miss\t([0-9]+)" found "${last_output}")
    set(m ${CMAKE_MATCH_2})
  endif()
  if(h STREQUAL "" OR m STREQUAL "")
    fail("no hit or miss count in:\n${last_output}")
  endif()
  set(${hits} ${h} PARENT_SCOPE)
  set(${misses} ${m} PARENT_SCOPE)
endfunction()

if(CACHE STREQUAL "sccache")
  set(launcher sccache)
  set(ENV{SCCACHE_DIR} ${WORK_DIR}/cache)
  set(ENV{SCCACHE_IDLE_TIMEOUT} 300)  # gone by itself should the test die
  # A server of the test's own, on a port of its own, started and awaited here: the
  # client's own start gives up after ten seconds, too short on a loaded machine.
  file(MAKE_DIRECTORY ${WORK_DIR})
  execute_process(COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/start_sccache.py ${WORK_DIR}/sccache.log
    OUTPUT_VARIABLE port OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the sccache server did not start: ${err}")
  endif()
  set(ENV{SCCACHE_SERVER_PORT} ${port})
  set(sccache_started TRUE)
else()
  set(launcher ccache)
  set(ENV{CCACHE_DIR} ${WORK_DIR}/cache)
  set(ENV{CCACHE_CONFIGPATH} ${WORK_DIR}/ccache.conf)  # none but what is set here
  file(WRITE ${WORK_DIR}/ccache.conf "")
  if(CACHE STREQUAL "ccache-incbin")
    set(ENV{CCACHE_SLOPPINESS} incbin)
  endif()
endif()

file(WRITE ${assets}/a.txt "one")
file(WRITE ${assets}/sub/b.txt "beta")
set(flags "")
if(SANITIZE)
  set(flags "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
endif()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR} -DASSETS=${assets}
  -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_CXX_COMPILER_LAUNCHER=${launcher} ${flags})

# Back and forth: the third and fourth states were built before, so a cache that keyed
# on nothing of the archive would hand back the object of the state before.
foreach(text one two one two)
  file(WRITE ${assets}/a.txt "${text}")
  run(${CMAKE_COMMAND} --build ${build} --target app --parallel 4)
  run(${build}/app a.txt)
  foreach(archive site site_cpp)
    if(NOT last_output MATCHES "\n${archive} a.txt: ${text}\n")
      fail("a.txt is '${text}' now, the program reads:\n${last_output}")
    endif()
  endforeach()
endforeach()

# Four units: main.cpp, other.cpp and the two accessors. Plain ccache compiles the
# .incbin one itself, as it must without knowing the file that .incbin reads; so does
# ccache before 4.8, which has no incbin sloppiness and passes over the setting.
set(cached 4)
if(CACHE MATCHES "^ccache")
  run(ccache --version)
  string(REGEX MATCH "version ([0-9]+)\\.([0-9]+)" found "${last_output}")
  if(CACHE STREQUAL "ccache" OR CMAKE_MATCH_1 LESS 4 OR (CMAKE_MATCH_1 EQUAL 4 AND CMAKE_MATCH_2 LESS 8))
    set(cached 3)
  endif()
endif()
if(CACHE STREQUAL "sccache")
  run(sccache --zero-stats)
else()
  run(ccache --zero-stats)
endif()
run(${CMAKE_COMMAND} --build ${build} --target clean)
run(${CMAKE_COMMAND} --build ${build} --target app --parallel 4)
cache_counts(hits misses)
if(NOT hits EQUAL cached OR NOT misses EQUAL 0)
  fail("rebuilding unchanged sources: ${hits} hits and ${misses} misses, expected ${cached} hits")
endif()
run(${build}/app a.txt)
if(NOT last_output MATCHES "\nsite a.txt: two\n")
  fail("after the rebuild from the cache, the program reads:\n${last_output}")
endif()

if(sccache_started)
  run(sccache --stop-server)
endif()
