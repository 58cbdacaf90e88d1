# SPDX-License-Identifier: MIT
# How halving-tally links, configuration by configuration.
#
# A run is mostly process start-up, and dynamic linking is most of that, so
# the program is linked as statically as its flags allow. Each configuration
# is probed with every flag it builds with: the first mode of the table
# below that is tried there and whose probe passes is taken, then each
# option of the second table that applies to it and passes on top of it.
# An option whose opposite the builder gives is refused, so the builder's
# own word is final. Every refusal is said, and why.

include_guard(GLOBAL)

# A mode: its link options | the builder's flag that refuses it | when it
# is tried. A PIE that is wanted is kept where it can be, and one that the
# build asks for outweighs a fully static program. A static PIE under a
# sanitizer may link and then crash, so it is not tried where programs can
# only be linked.
set(HALVING_TALLY_MODES
  "-static-pie                           | -no-pie | pie_wanted AND NOT sanitizer_unrun"
  "-static                               |         | NOT pie_asked"
  "-pie -static-libstdc++ -static-libgcc | -no-pie | pie_asked"
  "-static-libstdc++ -static-libgcc      |         | NOT pie_asked"
  "-pie                                  | -no-pie | pie_asked"
  "                                      |         | NOT pie_asked")

# An option added to the mode taken | the builder's flag that refuses it |
# where it is tried. Unused sections of the static libraries are dropped; a
# static PIE packs its relative relocations (DT_RELR), which a dynamic
# program would make need glibc 2.36 or later, and which an older glibc
# does not apply in a static PIE, so only a run can show that they work.
set(HALVING_TALLY_EXTRAS
  "-Wl,--gc-sections           | -Wl,--no-gc-sections           | fully_static"
  "-Wl,-z,pack-relative-relocs | -Wl,-z,nopack-relative-relocs | static_pie AND can_run")

# halving_tally_row(ROW OPTIONS OPPOSITE CONDITION): a row of either table,
# split.
macro(halving_tally_row row options opposite condition)
  string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|(.*)$" _ "${row}")
  separate_arguments(${options} UNIX_COMMAND "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" ${opposite})
  separate_arguments(${condition} UNIX_COMMAND "${CMAKE_MATCH_3}")
endmacro()

# halving_tally_gives(VAR FLAG): whether the builder's flags, as
# halving_tally_flags sets them, give FLAG, as a word of its own or, for a
# linker option -Wl,X, within any -Wl, list of the flags.
macro(halving_tally_gives var flag)
  string(REGEX REPLACE "([][+.*?^$()|\\\\])" "\\\\\\1" _re "${flag}")
  if(_re MATCHES "^-Wl,(.*)$")
    set(_re "-Wl,([^ ]*,)?${CMAKE_MATCH_1}(,[^ ]*)?")
  endif()
  if(flags MATCHES " ${_re} ")
    set(${var} YES)
  else()
    set(${var} NO)
  endif()
endmacro()

# halving_tally_flags(CONFIG): sets, in the caller's scope, flags (every
# flag CONFIG builds with, spaced for matching whole words) and what a probe
# of CONFIG needs: link_flags, its own linker flags, which try_compile does
# not take from the configuration as it does its compiler flags, and dir.
macro(halving_tally_flags config)
  string(TOUPPER "${config}" _c)
  set(flags " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_c}} ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${_c}} ")
  separate_arguments(link_flags NATIVE_COMMAND "${CMAKE_EXE_LINKER_FLAGS_${_c}}")
  set(CMAKE_TRY_COMPILE_CONFIGURATION ${config})
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/halving-tally-probe)
endmacro()

# halving_tally_key(VAR WORD...): in VAR, a key for a probe's answer: the
# words, and every CMake variable in scope whose name begins with CMAKE_,
# which covers whatever try_compile passes on to a probe (the flags, the
# compiler and its target, CMAKE_POSITION_INDEPENDENT_CODE, the sysroot,
# the emulator, the configuration) without naming each. Left out are the
# empty ones and those that only the first configure's detection of the
# compiler, or only a later configure's reading of the cache, leaves in
# scope, and the regular-expression matches and the position being read.
# A variable that changes with no effect on a probe costs a probe again,
# never a stale answer.
set(HALVING_TALLY_UNKEYED "^CMAKE_(MATCH_|CURRENT_|PARENT_LIST_FILE$|CACHE|NUMBER_OF_MAKEFILES$\
|INSTALL_PREFIX_INITIALIZED_TO_DEFAULT$|[A-Z]+_XCODE_ARCHS$\
|[A-Z]+_COMPILER_(ID_|INIT$|LIST$|NAMES$|EXCLUDE$|PRODUCED_|ARCHITECTURE_ID$|SYSROOT$))")
function(halving_tally_key var)
  get_cmake_property(names VARIABLES)
  set(text "${ARGN}")
  foreach(name IN LISTS names)
    if(name MATCHES "^CMAKE_" AND NOT name MATCHES "${HALVING_TALLY_UNKEYED}" AND NOT "${${name}}" STREQUAL "")
      string(APPEND text "\n${name}=${${name}}")
    endif()
  endforeach()
  string(MD5 key "${text}")
  set(${var} ${key} PARENT_SCOPE)
endfunction()

# halving_tally_probe(VAR CONFIG OPTION...): sets VAR to YES where a program
# built with CONFIG's flags and linked with these options links and, where
# this machine can run it, runs and prints what it should; else to why not.
# Exit status 0 alone is no proof: a program that Wine cannot load may
# still give it. An option that the linker takes but warns of ignoring
# counts as refused. Only a pass is kept, so a failure is tried again at
# the next configure, when the emulator may work.
function(halving_tally_probe var config)
  halving_tally_flags(${config})
  halving_tally_key(key probe ${can_run} ${ARGN})
  if(HALVING_TALLY_PROBE_${key})
    set(${var} YES PARENT_SCOPE)
    return()
  endif()
  set(marker "halving-tally probe ran")
  set(src ${CMAKE_BINARY_DIR}/CMakeFiles/halving-tally-probe.cpp)
  file(WRITE ${src} "#include <iostream>\nint main() { std::cout << \"${marker}\\n\"; }\n")
  if(can_run)
    try_run(ran built ${dir} ${src} LINK_OPTIONS ${link_flags} ${ARGN}
      COMPILE_OUTPUT_VARIABLE log RUN_OUTPUT_VARIABLE out)
  else()
    try_compile(built ${dir} ${src} LINK_OPTIONS ${link_flags} ${ARGN} OUTPUT_VARIABLE log)
  endif()
  string(REPLACE ";" " " what "${ARGN}")
  set(linked "linked with ${what}")
  if(NOT ARGN)
    set(what "a dynamic link")
    set(linked "linked dynamically")
  endif()
  if(NOT built)
    set(result "${what} fails to link with these flags")
  elseif(can_run AND NOT (ran EQUAL 0 AND out MATCHES "${marker}"))
    set(result "a program ${linked} fails to run here")
  else()
    set(result YES)
    # The log holds the command line too, so only a warning counts: the
    # driver's, which quotes the option, or the linker's, which names its
    # last part.
    string(REGEX MATCHALL "[^\n]*warning: [^\n]*" warnings "${log}")
    foreach(option IN LISTS ARGN)
      set(name "'${option}'")
      if(option MATCHES "^-Wl,")
        string(REGEX REPLACE "^-Wl,(.*,)?-*" "" name "${option}")
      endif()
      string(FIND "${warnings}" "${name}" at)
      if(at GREATER -1)
        set(result "this linker ignores ${option}")
      endif()
    endforeach()
  endif()
  if(result STREQUAL YES)
    set(HALVING_TALLY_PROBE_${key} YES CACHE INTERNAL "halving-tally: links with ${ARGN}")
  endif()
  set(${var} "${result}" PARENT_SCOPE)
endfunction()

# halving_tally_try(VAR CONFIG OPPOSITE OPTIONS LINK...): as
# halving_tally_probe(VAR CONFIG LINK...), for a row that adds OPTIONS,
# unless the builder's flags give OPPOSITE, which refuses them unprobed.
function(halving_tally_try var config opposite options)
  halving_tally_flags(${config})
  set(given NO)
  if(opposite)
    halving_tally_gives(given "${opposite}")
  endif()
  if(given)
    string(REPLACE ";" " " options "${options}")
    set(${var} "the build's own ${opposite} refuses ${options}" PARENT_SCOPE)
  else()
    halving_tally_probe(works ${config} ${ARGN})
    set(${var} "${works}" PARENT_SCOPE)
  endif()
endfunction()

# halving_tally_default_pie(VAR CONFIG): whether the compiler links a PIE
# from CONFIG's flags when no link mode is given, read from a probe's ELF
# type, two bytes at offset 16 in the file's own byte order: 3 (ET_DYN) is
# a PIE, 2 (ET_EXEC) a program at a fixed address.
function(halving_tally_default_pie var config)
  halving_tally_flags(${config})
  halving_tally_key(key default-pie)
  if(NOT DEFINED CACHE{HALVING_TALLY_DEFAULT_PIE_${key}})
    set(exe ${dir}/default-link)
    file(REMOVE ${exe})
    file(WRITE ${dir}/default-link.cpp "int main() {}\n")
    try_compile(built ${dir} ${dir}/default-link.cpp LINK_OPTIONS ${link_flags} COPY_FILE ${exe})
    if(NOT built)
      # Nothing links at all; the modes will say so.
      set(${var} NO PARENT_SCOPE)
      return()
    endif()
    file(READ ${exe} magic LIMIT 4 HEX)
    file(READ ${exe} type OFFSET 16 LIMIT 2 HEX)
    if(magic STREQUAL "7f454c46" AND type MATCHES "^(0300|0003)$")
      set(pie YES)
    else()
      set(pie NO)
    endif()
    set(HALVING_TALLY_DEFAULT_PIE_${key} ${pie} CACHE INTERNAL "halving-tally: links a PIE by default")
  endif()
  set(${var} ${HALVING_TALLY_DEFAULT_PIE_${key}} PARENT_SCOPE)
endfunction()

# halving_tally_link(TARGET CONFIG...): link TARGET in each configuration as
# chosen here, and write the options chosen to halving-tally-link-CONFIG.txt
# in the build directory, one a line, for whatever is to be linked alike.
function(halving_tally_link target)
  # Only the configurations built now have a file: one left from an
  # earlier configure would name a link that no longer exists.
  file(GLOB stale ${CMAKE_BINARY_DIR}/halving-tally-link-*.txt)
  if(stale)
    file(REMOVE ${stale})
  endif()
  foreach(config IN LISTS ARGN)
    file(WRITE ${CMAKE_BINARY_DIR}/halving-tally-link-${config}.txt "")
  endforeach()
  if(NOT HALVING_TALLY_STATIC)
    message(STATUS "halving-tally: linking dynamically, as HALVING_TALLY_STATIC=OFF asks")
    return()
  elseif(APPLE)
    message(STATUS "halving-tally: Apple's system libraries link only dynamically; linking dynamically")
    return()
  elseif(MSVC)
    # MSVC and clang-cl: the static runtime is the library chosen, not a
    # linker flag, and a builder's own choice stands.
    if(DEFINED CMAKE_MSVC_RUNTIME_LIBRARY)
      set(how "the runtime that CMAKE_MSVC_RUNTIME_LIBRARY names (${CMAKE_MSVC_RUNTIME_LIBRARY})")
    else()
      set_property(TARGET ${target} PROPERTY MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
      set(how "the C and C++ runtime statically (MultiThreaded, or MultiThreadedDebug for Debug)")
    endif()
    foreach(config IN LISTS ARGN)
      message(STATUS "halving-tally: ${config}: linking ${how}")
    endforeach()
    return()
  endif()

  set(can_run YES)
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(can_run NO)
    message(STATUS "halving-tally: no emulator to run programs for the target; "
      "choosing how to link by what links")
  endif()
  foreach(config IN LISTS ARGN)
    halving_tally_flags(${config})
    # A sanitizer's -static-lib* or -shared-lib* flag links only its own
    # runtime, and is no choice of how the program links.
    if(flags MATCHES " (-static|-static-pie|-static-libstdc\\+\\+|-static-libgcc|-shared-libgcc|-Wl,-B(static|dynamic)[^ ]*) ")
      message(STATUS "halving-tally: ${config}: linking as the build's own flags say")
      continue()
    endif()

    # Whether a PIE is asked for: by the builder's -pie, or by
    # CMAKE_POSITION_INDEPENDENT_CODE=ON unless the builder's -no-pie
    # outweighs it. Wanted: asked for, or else set ON, or else what the
    # compiler links by default; the -no-pie that refuses one is the
    # modes' own. Windows has no static PIE: MinGW takes -static-pie and
    # links dynamically, and its -static program already has a relocatable
    # base.
    set(pie_asked NO)
    set(pie_wanted NO)
    set(pie_default NO)
    if(NOT WIN32)
      halving_tally_gives(pie -pie)
      halving_tally_gives(no_pie -no-pie)
      if(pie OR (CMAKE_POSITION_INDEPENDENT_CODE AND NOT no_pie))
        set(pie_asked YES)
      elseif(NOT (no_pie OR DEFINED CMAKE_POSITION_INDEPENDENT_CODE))
        halving_tally_default_pie(pie_default ${config})
      endif()
      if(pie_asked OR pie_default OR CMAKE_POSITION_INDEPENDENT_CODE)
        set(pie_wanted YES)
      endif()
    endif()
    set(sanitizer_unrun NO)
    set(refused "")
    if(NOT can_run AND flags MATCHES " -fsanitize=")
      set(sanitizer_unrun YES)
      if(pie_wanted)
        list(APPEND refused "-static-pie is not tried with a sanitizer where programs cannot be run")
      endif()
    endif()

    set(chosen "")
    set(found NO)
    foreach(row IN LISTS HALVING_TALLY_MODES)
      halving_tally_row("${row}" options opposite condition)
      if(${condition})
        halving_tally_try(works ${config} "${opposite}" "${options}" ${options})
        if(works STREQUAL YES)
          set(chosen ${options})
          set(found YES)
          break()
        endif()
        list(APPEND refused "${works}")
      endif()
    endforeach()

    set(fully_static NO)
    set(static_pie NO)
    if("-static" IN_LIST chosen OR "-static-pie" IN_LIST chosen)
      set(fully_static YES)
    endif()
    if("-static-pie" IN_LIST chosen)
      set(static_pie YES)
    endif()
    if(found)
      foreach(row IN LISTS HALVING_TALLY_EXTRAS)
        halving_tally_row("${row}" options opposite condition)
        if(${condition})
          halving_tally_try(works ${config} "${opposite}" "${options}" ${chosen} ${options})
          if(works STREQUAL YES)
            list(APPEND chosen ${options})
          else()
            list(APPEND refused "${works}")
          endif()
        endif()
      endforeach()
    endif()

    string(REPLACE ";" " " how "${chosen}")
    if(NOT found)
      set(how "dynamically: a program built with these flags fails to link and run here, however it is linked")
    elseif(NOT chosen)
      set(how "dynamically")
    else()
      set(how "with ${how}")
      if("-static-libgcc" IN_LIST chosen)
        string(APPEND how ": the C++ runtime and libgcc static; the rest as the toolchain links it")
      elseif(pie_default AND NOT static_pie)
        string(APPEND how ", not as the PIE this compiler makes by default")
      endif()
    endif()
    if(refused)
      list(JOIN refused "; " why)
      string(APPEND how " (${why})")
    endif()
    if(fully_static OR "-static-libgcc" IN_LIST chosen)
      message(STATUS "halving-tally: ${config}: linking ${how}")
    else()
      message(WARNING "halving-tally: ${config}: linking ${how}")
    endif()
    target_link_options(${target} PRIVATE "$<$<CONFIG:${config}>:${chosen}>")
    foreach(option IN LISTS chosen)
      file(APPEND ${CMAKE_BINARY_DIR}/halving-tally-link-${config}.txt "${option}\n")
    endforeach()
  endforeach()
endfunction()
