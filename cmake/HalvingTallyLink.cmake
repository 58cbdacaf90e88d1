# SPDX-License-Identifier: MIT
# How halving-tally links, configuration by configuration.
#
# A run is mostly process start-up, and dynamic linking is most of that, so
# the program is linked as statically as its flags allow. Each configuration
# is probed with every flag it builds with: the first mode of the table
# below that is tried there and whose probe passes is taken, then each
# option of the second table that applies to it and passes on top of it.
# Flags given by the user take precedence: an option that one of them
# disables is not tried. Every option not taken is said, and why.

include_guard(GLOBAL)

# A mode: its link options | the given flag that disables it | when it is
# tried. A PIE that is wanted is kept where it can be, and one that is
# asked for outweighs a fully static program. A static PIE under a
# sanitizer may link and then crash, so it is not tried where programs can
# only be linked.
set(HALVING_TALLY_MODES
  "-static-pie                           | -no-pie | pie_wanted AND NOT sanitizer_unrun"
  "-static                               |         | NOT pie_asked"
  "-pie -static-libstdc++ -static-libgcc | -no-pie | pie_asked"
  "-static-libstdc++ -static-libgcc      |         | NOT pie_asked"
  "-pie                                  | -no-pie | pie_asked"
  "                                      |         | NOT pie_asked")

# An option added to the mode taken | the given flag that disables it |
# where it is tried. Unused sections of the static libraries are dropped; a
# static PIE packs its relative relocations (DT_RELR), which a dynamic
# program would make need glibc 2.36 or later, and which an older glibc
# does not apply in a static PIE, so only a run can show that they work.
set(HALVING_TALLY_EXTRAS
  "-Wl,--gc-sections           | -Wl,--no-gc-sections           | fully_static"
  "-Wl,-z,pack-relative-relocs | -Wl,-z,nopack-relative-relocs | static_pie AND can_run")

# Flags that choose how the program links, as halving_tally_words gives
# them; where one is given, the choice is left to it. A sanitizer's own
# runtime flag, such as -static-libasan, is none of them.
set(HALVING_TALLY_OWN_LINK -static -static-pie -static-libstdc++ -static-libgcc -shared-libgcc
  ld:-Bstatic ld:-Bdynamic ld:-static ld:-dn ld:-dy ld:-non_shared ld:-call_shared)

# halving_tally_words(VAR ARG...): in VAR, the arguments as the compiler
# driver and the linker take them, so that every spelling of a flag is one
# word: --static and --static-pie as -static and -static-pie; of -pie and
# -no-pie only the last, which is the one the driver obeys; and each
# argument for the linker, whether in -Wl,A,B, -Xlinker A or CMake's
# LINKER:A,B, as ld:-A, with one dash for one or two, and -z X or -zX as
# ld:-z,X. A response file (@file) is not read.
function(halving_tally_words var)
  set(words "")
  set(ld "")
  set(pie "")
  set(next "")
  foreach(arg IN LISTS ARGN)
    if(next)
      list(APPEND ld "${arg}")
      set(next "")
    elseif(arg STREQUAL "-Xlinker")
      set(next YES)
    elseif(arg MATCHES "^(-Wl,|LINKER:)(.*)$")
      string(REPLACE "," ";" parts "${CMAKE_MATCH_2}")
      list(APPEND ld ${parts})
    elseif(arg MATCHES "^-(no-)?pie$")
      set(pie "${arg}")
    elseif(arg MATCHES "^--(static|static-pie)$")
      list(APPEND words "-${CMAKE_MATCH_1}")
    else()
      list(APPEND words "${arg}")
    endif()
  endforeach()
  foreach(arg IN LISTS ld)
    if(next)
      list(APPEND words "ld:-z,${arg}")
      set(next "")
    elseif(arg STREQUAL "-z")
      set(next YES)
    elseif(arg MATCHES "^-z(.+)$")
      list(APPEND words "ld:-z,${CMAKE_MATCH_1}")
    else()
      string(REGEX REPLACE "^--?" "-" arg "${arg}")
      list(APPEND words "ld:${arg}")
    endif()
  endforeach()
  list(APPEND words ${pie})
  set(${var} "${words}" PARENT_SCOPE)
endfunction()

# halving_tally_flags(CONFIG): sets, in the caller's scope, words (every
# flag CONFIG builds with, read by halving_tally_words) and what a probe of
# CONFIG needs beyond what try_compile passes on by itself: compile and
# link, the directory's own options (a parent project's among them), with
# CONFIG's linker flags in link.
macro(halving_tally_flags config)
  string(TOUPPER "${config}" _c)
  get_directory_property(compile COMPILE_OPTIONS)
  get_directory_property(link LINK_OPTIONS)
  separate_arguments(_given NATIVE_COMMAND
    "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_c}} ${CMAKE_EXE_LINKER_FLAGS}")
  separate_arguments(_linker NATIVE_COMMAND "${CMAKE_EXE_LINKER_FLAGS_${_c}}")
  list(APPEND link ${_linker})
  halving_tally_words(words ${_given} ${compile} ${link})
endmacro()

# halving_tally_build(VAR CONFIG CHECK OPTION...): sets VAR to YES where a
# program, CHECK and a main that prints "ran", built as CONFIG is, with the
# compile and link options that halving_tally_flags(CONFIG) has set in the
# caller, and linked with these options, links and, unless CHECK is given
# or this machine cannot run it (can_run), runs and prints that; else to
# why not. Each inner project knows only CONFIG, as a single-config build
# of it would, and builds a program whatever a toolchain file says.
# Nothing is kept from one configure to the next: a kept answer could be
# trusted only under a key of all that reaches a link.
function(halving_tally_build var config check)
  set(CMAKE_TRY_COMPILE_CONFIGURATION ${config})
  set(CMAKE_TRY_COMPILE_TARGET_TYPE EXECUTABLE)
  set(dir ${PROJECT_BINARY_DIR}/CMakeFiles/halving-tally-probe)
  file(WRITE ${dir}.cpp "${check}#include <iostream>\nint main() { std::cout << \"ran\\n\"; }\n")
  set(args ${dir} ${dir}.cpp CMAKE_FLAGS -DCMAKE_CONFIGURATION_TYPES=${config}
    COMPILE_DEFINITIONS ${compile} LINK_OPTIONS ${link} ${ARGN})
  set(run ${can_run})
  if(check)
    set(run NO)
  endif()
  if(run)
    try_run(ran built ${args} COMPILE_OUTPUT_VARIABLE log RUN_OUTPUT_VARIABLE out)
  else()
    try_compile(built ${args} OUTPUT_VARIABLE log)
  endif()
  string(REPLACE ";" " " what "${ARGN}")
  set(linked "linked with ${what}")
  if(NOT ARGN)
    set(what "a dynamic link")
    set(linked "linked dynamically")
  endif()
  if(NOT built)
    set(result "${what} fails to link with these flags")
  elseif(run AND NOT (ran EQUAL 0 AND out MATCHES "^ran"))
    # Exit status 0 alone is no proof: a program that Wine cannot load
    # may still give it.
    set(result "a program ${linked} fails to run here")
  else()
    set(result YES)
    # A linker may warn that it ignores an option and still succeed, even
    # with --fatal-warnings, so only its warnings tell. The log holds the
    # command line too, so only a warning counts: the driver's, which
    # quotes the option, or the linker's, which names its last part.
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
  set(${var} "${result}" PARENT_SCOPE)
endfunction()

# halving_tally_try(VAR CONFIG ROW LINK...): for a row of either table,
# sets options to the row's options and VAR to "" where the row is not
# tried; else to YES where its options, linked with LINK and on top of
# them, pass their probe, and to why not where they do not, unprobed where
# a given flag disables them.
macro(halving_tally_try var config row)
  string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|(.*)$" _ "${row}")
  separate_arguments(options UNIX_COMMAND "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" _opposite)
  separate_arguments(_condition UNIX_COMMAND "${CMAKE_MATCH_3}")
  halving_tally_words(_opposite_word ${_opposite})
  if(NOT (${_condition}))
    set(${var} "")
  elseif(_opposite AND _opposite_word IN_LIST words)
    string(REPLACE ";" " " _what "${options}")
    set(${var} "the flags give ${_opposite}, which disables ${_what}")
  else()
    halving_tally_build(${var} ${config} "" ${ARGN} ${options})
  endif()
endmacro()

# halving_tally_link(TARGET CONFIG...): link TARGET in each configuration as
# chosen here, and write the options chosen to halving-tally-link-CONFIG.txt
# in the project's build directory, one per line, for whatever is to be
# linked alike.
function(halving_tally_link target)
  # Only the configurations built now have a file: one left from an
  # earlier configure would name a link that no longer exists.
  file(GLOB stale ${PROJECT_BINARY_DIR}/halving-tally-link-*.txt)
  if(stale)
    file(REMOVE ${stale})
  endif()
  foreach(config IN LISTS ARGN)
    file(WRITE ${PROJECT_BINARY_DIR}/halving-tally-link-${config}.txt "")
  endforeach()
  if(NOT HALVING_TALLY_STATIC)
    message(STATUS "halving-tally: linking as the flags say, as HALVING_TALLY_STATIC=OFF asks")
    return()
  elseif(APPLE)
    message(STATUS "halving-tally: Apple's system libraries link only dynamically; linking dynamically")
    return()
  elseif(MSVC)
    # MSVC and clang-cl: the static runtime is the library chosen, not a
    # linker flag, and CMAKE_MSVC_RUNTIME_LIBRARY, if given, takes
    # precedence.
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
  elseif(NOT ARGN)
    message(STATUS "halving-tally: no build type, so no link is chosen: linking as the flags say")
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
    set(own "")
    foreach(word IN LISTS HALVING_TALLY_OWN_LINK)
      if(word IN_LIST words)
        set(own YES)
      endif()
    endforeach()
    if(own)
      message(STATUS "halving-tally: ${config}: linking as the flags say")
      continue()
    endif()

    # Whether a PIE is asked for: by -pie, or by
    # CMAKE_POSITION_INDEPENDENT_CODE=ON where -no-pie is not given.
    # Wanted: asked for, or else that variable ON, or else, where neither
    # -no-pie nor that variable says otherwise, where the code is
    # position-independent, which gcc and clang show by defining __PIC__,
    # as they do by default where they link PIEs by default. Windows has
    # no static PIE: MinGW takes -static-pie and links dynamically, and its
    # -static program already has a relocatable base.
    set(pie_asked NO)
    set(pie_wanted NO)
    set(pie_default NO)
    if(NOT WIN32)
      if("-pie" IN_LIST words OR (CMAKE_POSITION_INDEPENDENT_CODE AND NOT "-no-pie" IN_LIST words))
        set(pie_asked YES)
      elseif(NOT ("-no-pie" IN_LIST words OR DEFINED CMAKE_POSITION_INDEPENDENT_CODE))
        halving_tally_build(pie_default ${config} "#ifndef __PIC__\n#error\n#endif\n")
        if(NOT pie_default STREQUAL YES)
          set(pie_default NO)
        endif()
      endif()
      if(pie_asked OR pie_default OR CMAKE_POSITION_INDEPENDENT_CODE)
        set(pie_wanted YES)
      endif()
    endif()
    set(sanitizer_unrun NO)
    set(not_taken "")
    if(NOT can_run AND words MATCHES "(^|;)-fsanitize=")
      set(sanitizer_unrun YES)
      if(pie_wanted)
        list(APPEND not_taken "-static-pie is not tried with a sanitizer where programs cannot be run")
      endif()
    endif()

    set(chosen "")
    set(found NO)
    foreach(row IN LISTS HALVING_TALLY_MODES)
      halving_tally_try(works ${config} "${row}")
      if(works STREQUAL YES)
        set(chosen ${options})
        set(found YES)
        break()
      elseif(works)
        list(APPEND not_taken "${works}")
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
        halving_tally_try(works ${config} "${row}" ${chosen})
        if(works STREQUAL YES)
          list(APPEND chosen ${options})
        elseif(works)
          list(APPEND not_taken "${works}")
        endif()
      endforeach()
    endif()

    string(REPLACE ";" " " how "${chosen}")
    if(NOT found)
      set(how "dynamically, as no mode that was tried works")
    elseif(NOT chosen)
      set(how "dynamically")
    else()
      set(how "with ${how}")
      if("-static-libgcc" IN_LIST chosen)
        string(APPEND how ": the C++ runtime and libgcc static; the rest as the toolchain links it")
      elseif(pie_default AND NOT static_pie)
        string(APPEND how ", not as a PIE")
      endif()
    endif()
    if(not_taken)
      list(JOIN not_taken "; " why)
      string(APPEND how " (${why})")
    endif()
    if(fully_static OR "-static-libgcc" IN_LIST chosen)
      message(STATUS "halving-tally: ${config}: linking ${how}")
    else()
      message(WARNING "halving-tally: ${config}: linking ${how}")
    endif()
    target_link_options(${target} PRIVATE "$<$<CONFIG:${config}>:${chosen}>")
    foreach(option IN LISTS chosen)
      file(APPEND ${PROJECT_BINARY_DIR}/halving-tally-link-${config}.txt "${option}\n")
    endforeach()
  endforeach()
  # The modes give the PIE link options themselves. CMake adds its own
  # (-pie, under policy CMP0083 once check_pie_supported() has run) after
  # every other link option, which would make a static PIE dynamic; here,
  # where the only target is this one, it adds none.
  set(CMAKE_CXX_LINK_PIE_SUPPORTED NO PARENT_SCOPE)
endfunction()
