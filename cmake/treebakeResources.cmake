# treebake_add_resources(<target> FOLDER <dir> [NAME <variable>] [INCLUDE "<list>"]
#                        [EXCLUDE "<list>"] [FORM INCBIN|EMBED|CPP] [COMPRESS] [LIVE])
#
# Packs <dir> at build time and gives <target>'s sources the archive through one
# generated header, <variable>.h (default resources.h), which declares
#     tool::slice<unsigned char> <variable>();
# The bytes are defined once, in one generated source, however many sources include it.
#
# FORM INCBIN (the default with GCC or Clang on ELF, Mach-O or COFF) links the raw archive through the
# assembler's .incbin, which costs next to nothing to compile; FORM EMBED (the default
# next, where the compiler has #embed) compiles the raw archive through #embed, in C when
# the project has C enabled; FORM CPP (the default elsewhere) compiles the archive as a
# C++ byte array.
#
# COMPRESS packs with -compress: brotli and gzip twins (name.br, name.gz) beside the
# files of compressible types, for a web server to send.
#
# The folder is re-packed when a file in it is added, removed or changed; the target is
# rebuilt only when the archive's bytes change.
#
# LIVE: in the Debug configuration (CMAKE_BUILD_TYPE Debug) nothing is packed at build
# time; <variable>() gives the bytes of a tool::live_folder over <dir>, packed at run
# time with the same selection and kept current as files change, and the header also
# declares
#     tool::live_folder* <variable>_live();
# for its change callback (null in the other configurations, which embed the archive
# exactly as without LIVE and never read <dir> at run time). Needs a single-configuration
# generator.
#
# Included by the installed package config and by treebake's own source tree.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/treebakeAccessor.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/treebakeLive.cmake)

# In treebake's own tree (add_subdirectory), the command under its package name.
if(TARGET treebake AND NOT TARGET treebake::treebake)
  add_executable(treebake::treebake ALIAS treebake)
endif()

function(treebake_add_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "LIVE;COMPRESS" "FOLDER;NAME;FORM" "INCLUDE;EXCLUDE")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "treebake_add_resources: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "treebake_add_resources: ${target} is not a target")
  endif()
  if(NOT TARGET treebake::treebake)
    message(FATAL_ERROR "treebake_add_resources: the treebake::treebake command is not known here")
  endif()
  if(NOT arg_FOLDER)
    message(FATAL_ERROR "treebake_add_resources: FOLDER is required")
  endif()
  get_filename_component(folder "${arg_FOLDER}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${folder}")
    message(FATAL_ERROR "treebake_add_resources: ${folder} is not a folder")
  endif()
  set(name resources)
  if(arg_NAME)
    set(name "${arg_NAME}")
  endif()
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "treebake_add_resources: NAME ${name} is not a C++ identifier")
  endif()

  _treebake_choose_form(${target} "${arg_FORM}" form lang format)
  string(MAKE_C_IDENTIFIER "${target}" target_id)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/treebake-resources/${target_id}")
  set(header "${dir}/${name}.h")
  set(accessor "${dir}/${name}.cpp")
  if(lang STREQUAL "C")
    set(accessor "${dir}/${name}.c")
  endif()
  set(depfile "${dir}/${name}.d")
  set(settings "${dir}/${name}.options")
  get_property(claimed GLOBAL PROPERTY "_treebake_resources_${target_id}_${name}")
  if(claimed)
    message(FATAL_ERROR "treebake_add_resources: ${target} already has resources named ${name}")
  endif()
  set_property(GLOBAL PROPERTY "_treebake_resources_${target_id}_${name}" TRUE)

  # A quoted list ("a;b", "${VAR}") arrives as one element with its ';' escaped, an
  # unquoted one as several elements: every ';' parts two patterns either way. The lists
  # reach treebake as one argument each, ';' and all.
  string(REPLACE "\\;" ";" include "${arg_INCLUDE}")
  string(REPLACE "\\;" ";" exclude "${arg_EXCLUDE}")
  list(JOIN include "$<SEMICOLON>" include)
  list(JOIN exclude "$<SEMICOLON>" exclude)
  set(filter_args "")
  if(include)
    list(APPEND filter_args -i "${include}")
  endif()
  if(exclude)
    list(APPEND filter_args -x "${exclude}")
  endif()
  if(form STREQUAL "CPP")
    set(archive "${dir}/${name}.inc")
    set(form_args -cpp -v treebake_archive)
  else()
    set(archive "${dir}/${name}.bin")
    set(form_args -binary)
  endif()
  set(compress OFF)
  if(arg_COMPRESS)
    set(compress ON)
    list(APPEND form_args -compress)
  endif()

  # Changed options must re-pack: this file changes only when they do.
  file(CONFIGURE OUTPUT "${settings}" CONTENT "${folder}\n${filter_args}\n${form_args}\n" @ONLY)

  set(live_declaration "")
  set(live FALSE)
  if(arg_LIVE)
    string(CONFIGURE "${_treebake_live_declaration}" live_declaration @ONLY)
    _treebake_live_wanted(live)
  endif()
  set(symbol "treebake_${target_id}_${name}")
  set(live_accessor "${dir}/${name}_live.cpp")
  if(live)
    _treebake_header("${header}" CXX "${folder}" "${name}" "${symbol}" "${live_declaration}")
    string(REPLACE "$<SEMICOLON>" ";" live_include "${include}")
    string(REPLACE "$<SEMICOLON>" ";" live_exclude "${exclude}")
    _treebake_live_accessor("${live_accessor}" "${name}" "${folder}" "${live_include}" "${live_exclude}")
    _treebake_use_sources(${target} "${dir}" "${header}" "${live_accessor}")
    return()
  endif()
  _treebake_header("${header}" "${lang}" "${folder}" "${name}" "${symbol}" "${live_declaration}")
  set(template "${accessor}.in")
  _treebake_accessor_template("${template}" "${form}" "${lang}" "${format}" "${name}" "${symbol}" "${archive}")
  set(digest_args "-DARCHIVE=${archive}" "-DTEMPLATE=${template}" "-DACCESSOR=${accessor}")

  if(CMAKE_GENERATOR MATCHES "Ninja")
    # Ninja reads the depfile itself and, with restat, leaves dependents alone when
    # treebake keeps an unchanged archive as it was. It gets the depfile as treebake
    # writes it, naming the archive as the build names it (from the top build folder):
    # CMake's rewriting of depfiles for Ninja (policy CMP0116) drops the escapes of '#'
    # and '$', and such names would be packed again on every build.
    file(RELATIVE_PATH archive_in_build "${CMAKE_BINARY_DIR}" "${archive}")
    cmake_policy(PUSH)
    cmake_policy(SET CMP0116 OLD)
    add_custom_command(OUTPUT "${archive}" "${accessor}"
      COMMAND treebake::treebake "${folder}" "${archive_in_build}" -quiet -d "${depfile}"
              ${filter_args} ${form_args}
      COMMAND "${CMAKE_COMMAND}" ${digest_args} -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/treebakeDigest.cmake"
      WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
      DEPFILE "${depfile}"
      DEPENDS treebake::treebake "${settings}" "${template}"
      COMMENT "Packing ${folder}"
      VERBATIM)
    cmake_policy(POP)
    target_sources(${target} PRIVATE "${archive}")
  else()
    # The Makefile generators keep a removed file in their copy of the depfile and
    # would re-pack on every build, so a script checks the depfile against a stamp.
    set(pack_target "${target_id}_${name}_treebake")
    add_custom_target(${pack_target}
      COMMAND "${CMAKE_COMMAND}"
        "-DTREEBAKE=$<TARGET_FILE:treebake::treebake>"
        "-DFOLDER=${folder}" "-DARCHIVE=${archive}" "-DDEPFILE=${depfile}"
        "-DSETTINGS=${settings}" "-DINCLUDE=${include}" "-DEXCLUDE=${exclude}"
        "-DFORM=${form}" "-DCOMPRESS=${compress}" ${digest_args}
        -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/treebakePack.cmake"
      BYPRODUCTS "${archive}" "${depfile}" "${archive}.stamp" "${accessor}"
      COMMENT "Checking ${folder}"
      VERBATIM)
    get_target_property(aliased treebake::treebake ALIASED_TARGET)
    if(aliased)
      add_dependencies(${pack_target} ${aliased})
    endif()
    add_dependencies(${target} ${pack_target})
  endif()

  set(sources "${header}" "${accessor}")
  if(arg_LIVE)
    _treebake_live_stub("${live_accessor}" "${name}")
    list(APPEND sources "${live_accessor}")
  endif()
  _treebake_use_sources(${target} "${dir}" ${sources})
  set_source_files_properties("${accessor}" TARGET_DIRECTORY ${target}
    PROPERTIES OBJECT_DEPENDS "${archive}")
endfunction()

# Adds the generated sources to the target, which links the support library.
function(_treebake_use_sources target dir)
  target_sources(${target} PRIVATE ${ARGN})
  target_include_directories(${target} PRIVATE "${dir}")
  # Appended to the property rather than through target_link_libraries, which would
  # clash with whichever signature the project already uses for the target.
  set_property(TARGET ${target} APPEND PROPERTY LINK_LIBRARIES treebake::tool)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES "$<LINK_ONLY:treebake::tool>")
  endif()
endfunction()

# The form to embed with, the accessor's language (C or CXX) and the object format
# (ELF, MACHO or COFF, for INCBIN): the form asked for, else the first that this build
# can use of INCBIN (GCC or Clang, GNU-style, on one of those formats), EMBED (a
# compiler with #embed; in C when the project has C, the fastest way) and CPP.
function(_treebake_choose_form target requested form_out lang_out format_out)
  set(format "")
  if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    set(format ELF)
  elseif(CMAKE_EXECUTABLE_FORMAT STREQUAL "MACHO" OR APPLE)
    set(format MACHO)
  elseif(WIN32 OR CYGWIN)
    set(format COFF)
  endif()
  set(incbin_ok FALSE)
  if(format AND CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang|AppleClang)$"
     AND NOT CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    set(incbin_ok TRUE)
  endif()
  # distcc and icecc compile on machines that have the preprocessed text and nothing
  # else: .incbin's file is not there, and #embed's bytes may come out of the
  # preprocessor in a form that C++ refuses. Only the C++ form is safe by default there.
  get_target_property(launchers ${target} CXX_COMPILER_LAUNCHER)
  set(distributed FALSE)
  foreach(launcher ${launchers} ${CMAKE_C_COMPILER_LAUNCHER})
    get_filename_component(launcher "${launcher}" NAME)
    if(launcher MATCHES "^(distcc|icecc)")
      set(distributed TRUE)
    endif()
  endforeach()

  string(TOUPPER "${requested}" form)
  if(form AND NOT form MATCHES "^(INCBIN|EMBED|CPP)$")
    message(FATAL_ERROR "treebake_add_resources: FORM is INCBIN, EMBED or CPP, not ${requested}")
  endif()
  if(form STREQUAL "INCBIN" AND NOT incbin_ok)
    message(FATAL_ERROR "treebake_add_resources: FORM INCBIN needs GCC or Clang (not clang-cl) "
      "building ELF, Mach-O or COFF objects")
  endif()
  if(NOT form AND incbin_ok AND NOT distributed)
    set(form INCBIN)
  endif()
  set(lang CXX)
  if(form STREQUAL "EMBED" OR (NOT form AND NOT distributed))
    set(embed_ok FALSE)
    if(CMAKE_C_COMPILER_LOADED)
      _treebake_has_embed(C embed_ok)
      if(embed_ok)
        set(lang C)
      endif()
    endif()
    if(NOT embed_ok)
      _treebake_has_embed(CXX embed_ok)
    endif()
    if(embed_ok)
      set(form EMBED)
    elseif(form STREQUAL "EMBED")
      message(FATAL_ERROR "treebake_add_resources: FORM EMBED needs a compiler with #embed "
        "(such as clang 19, or GCC 15 and later); ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} has none")
    endif()
  endif()
  if(NOT form)
    set(form CPP)
  endif()
  set(${form_out} ${form} PARENT_SCOPE)
  set(${lang_out} ${lang} PARENT_SCOPE)
  set(${format_out} ${format} PARENT_SCOPE)
endfunction()
