# Run by CTest in script mode: writes the .incbin accessor for each object format as
# treebake_add_resources does, compiles it for a target of that format with clang
# (--target, no C++ library of that target needed: a stand-in tool/slice.h) and checks,
# with llvm-nm and llvm-objdump, that the object defines the archive's symbol and its
# size symbol, and that the bytes at the symbol are the archive and the size its length.
# Object level only: nothing is linked or run for those targets.
#   cmake -DSOURCE_DIR= -DWORK_DIR= -DTREEBAKE= -DCLANGXX= -DNM= -DOBJDUMP= -P incbin_formats.cmake
include(${SOURCE_DIR}/cmake/treebakeAccessor.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(WRITE ${WORK_DIR}/stub/tool/slice.h [=[
#pragma once
// Stands in for tool/slice.h, whose C++ library headers a foreign target lacks here.
namespace tool {
template <class T> struct slice {
  slice(const T* s, unsigned long long n) : start(s), length(n) {}
  const T* start;
  unsigned long long length;
};
}  // namespace tool
]=])

include(${CMAKE_CURRENT_LIST_DIR}/../run_checked.cmake)

# A real archive, in a folder whose name needs escaping in the assembler's string.
file(WRITE ${WORK_DIR}/site/index.html "<p>hello</p>")
file(WRITE ${WORK_DIR}/site/css/site.css "p { color: red }")
set(archive "${WORK_DIR}/odd \"dir\"/site.bin")
file(MAKE_DIRECTORY "${WORK_DIR}/odd \"dir\"")
run(${TREEBAKE} ${WORK_DIR}/site ${archive} -binary -quiet)
file(READ ${archive} archive_hex HEX)
file(SIZE ${archive} archive_size)
# The size as the 8 little-endian bytes of .quad.
set(size_hex "")
set(rest ${archive_size})
foreach(i RANGE 7)
  math(EXPR byte "${rest} % 256")
  math(EXPR rest "${rest} / 256")
  math(EXPR byte "${byte} + 256" OUTPUT_FORMAT HEXADECIMAL)  # 0x1NN keeps the leading 0
  string(SUBSTRING "${byte}" 3 2 byte)
  string(APPEND size_hex "${byte}")
endforeach()

# The hex of the bytes from address at on, length bytes, in an llvm-objdump -s dump.
function(bytes_at dump at length result)
  string(REGEX MATCHALL "\n [0-9a-f]+ [^\n]*" lines "${dump}")
  set(hex "")
  set(first "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^\n ([0-9a-f]+) (.*)$" found "${line}")
    if(first STREQUAL "")
      math(EXPR first "0x${CMAKE_MATCH_1}")
    endif()
    string(SUBSTRING "${CMAKE_MATCH_2}" 0 35 words)
    string(REPLACE " " "" words "${words}")
    string(APPEND hex "${words}")
  endforeach()
  math(EXPR offset "2 * (${at} - ${first})")
  math(EXPR count "2 * ${length}")
  string(LENGTH "${hex}" have)
  if(offset LESS 0 OR have LESS offset)
    set(${result} "" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${hex}" ${offset} ${count} hex)
  set(${result} "${hex}" PARENT_SCOPE)
endfunction()

set(symbol treebake_app_site)
foreach(case "ELF;x86_64-linux-gnu;.rodata.${symbol}" "ELF;aarch64-linux-gnu;.rodata.${symbol}"
    "MACHO;x86_64-apple-macos11;__const" "MACHO;arm64-apple-macos11;__const"
    "COFF;x86_64-w64-windows-gnu;.rdata" "COFF;i686-w64-windows-gnu;.rdata")
  list(GET case 0 format)
  list(GET case 1 triple)
  list(GET case 2 section)
  set(dir ${WORK_DIR}/${triple})
  _treebake_header(${dir}/site.h CXX ${WORK_DIR}/site site ${symbol})
  _treebake_accessor_template(${dir}/site.cpp.in INCBIN CXX ${format} site ${symbol} ${archive})
  set(ARCHIVE ${archive})
  set(TEMPLATE ${dir}/site.cpp.in)
  set(ACCESSOR ${dir}/site.cpp)
  include(${SOURCE_DIR}/cmake/treebakeDigest.cmake)
  run(${CLANGXX} --target=${triple} -std=c++17 -nostdinc++ -ffreestanding -Wall -Wextra -Werror
    -I ${dir} -I ${WORK_DIR}/stub -c ${dir}/site.cpp -o ${dir}/site.o)

  run(${NM} --defined-only ${dir}/site.o)
  set(nm "${last_output}")
  foreach(name ${symbol} ${symbol}_size)
    if(NOT nm MATCHES "(^|\n)([0-9a-f]+) [A-Za-z] ${name}\n")
      message(FATAL_ERROR "${triple}: ${name} is not defined:\n${nm}")
    endif()
    math(EXPR address_${name} "0x${CMAKE_MATCH_2}")
  endforeach()
  if(format STREQUAL "ELF")  # only ELF sizes its symbols
    run(${NM} -S --defined-only ${dir}/site.o)
    math(EXPR sized "${archive_size}" OUTPUT_FORMAT HEXADECIMAL)
    string(REGEX MATCH "\n[0-9a-f]+ 0*([0-9a-f]+) [A-Za-z] ${symbol}\n" found "\n${last_output}")
    if(NOT "0x${CMAKE_MATCH_1}" STREQUAL "${sized}")
      message(FATAL_ERROR "${triple}: ${symbol} is not sized ${archive_size}:\n${last_output}")
    endif()
  endif()

  run(${OBJDUMP} -s --section=${section} ${dir}/site.o)
  bytes_at("${last_output}" ${address_${symbol}} ${archive_size} at_symbol)
  if(NOT at_symbol STREQUAL archive_hex)
    message(FATAL_ERROR "${triple}: the bytes at ${symbol} are not the archive:\n${last_output}")
  endif()
  bytes_at("${last_output}" ${address_${symbol}_size} 8 at_size)
  if(NOT at_size STREQUAL size_hex)
    message(FATAL_ERROR "${triple}: ${symbol}_size holds ${at_size}, not ${size_hex} (${archive_size})")
  endif()
  math(EXPR aligned "${address_${symbol}} % 16")
  if(NOT aligned EQUAL 0)
    message(FATAL_ERROR "${triple}: ${symbol} is not 16-byte aligned")
  endif()
endforeach()
