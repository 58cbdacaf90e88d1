# SPDX-License-Identifier: MIT
# How halving-tally links, configuration by configuration.
#
# A run is mostly process start-up, and dynamic linking is most of that, so
# the program is linked as statically as a probe shows to work: the first
# mode of the table below that is tried there and whose probe passes is
# taken, then each option of the second table that applies to it and
# passes on top of it. Every option not taken is said, and why. Where
# anything of the user's chooses how a configuration links, the build adds
# no link option to it: the ways to put a flag on a link are many, and
# none of them is read here.

include_guard(GLOBAL)

# A mode: its link options | when it is tried. A PIE that is wanted is kept
# where it can be, and one that is asked for outweighs a fully static
# program.
set(HALVING_TALLY_MODES
  "-static-pie                           | pie_wanted"
  "-static                               | NOT pie_asked"
  "-pie -static-libstdc++ -static-libgcc | pie_asked"
  "-static-libstdc++ -static-libgcc      | NOT pie_asked"
  "-pie                                  | pie_asked"
  "                                      | NOT pie_asked")

# An option added to the mode taken | where it is tried. Unused sections of
# the static libraries are dropped; a static PIE packs its relative
# relocations (DT_RELR), which a dynamic program would make need glibc 2.36
# or later, and which an older glibc does not apply in a static PIE, so
# only a run can show that they work.
set(HALVING_TALLY_EXTRAS
  "-Wl,--gc-sections           | fully_static"
  "-Wl,-z,pack-relative-relocs | static_pie AND can_run")

# halving_tally_given(CONFIG): sets given, in the caller's scope, to each
# place where the user's flags choose how CONFIG links, as "NAME (VALUE)",
# and to "" where none does. Only their presence counts. The compile
# flags, which CMake also puts on the link line, count where they hold a
# word that chooses the link, or a generator expression or SHELL:, which
# only CMake expands.
function(halving_tally_given config)
  string(TOUPPER "${config}" c)
  foreach(property IN ITEMS LINK_OPTIONS LINK_LIBRARIES COMPILE_OPTIONS)
    get_directory_property(${property} ${property})
  endforeach()
  # MinGW's platform file puts its system libraries there.
  if(CMAKE_CXX_STANDARD_LIBRARIES STREQUAL CMAKE_CXX_STANDARD_LIBRARIES_INIT)
    set(CMAKE_CXX_STANDARD_LIBRARIES "")
  endif()
  set(word "(^|[ \t])(-static|-static-pie|-pie|-no-pie|--static)([ \t]|$)|\\$<|SHELL:")
  set(given "")
  foreach(name IN ITEMS CMAKE_EXE_LINKER_FLAGS CMAKE_EXE_LINKER_FLAGS_${c} CMAKE_CXX_STANDARD_LIBRARIES
      LINK_OPTIONS LINK_LIBRARIES CMAKE_CXX_COMPILER_ARG1 CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_${c} COMPILE_OPTIONS)
    string(REPLACE ";" " " value "${${name}}")
    string(STRIP "${value}" value)
    if(name MATCHES "^(CMAKE_CXX_FLAGS|COMPILE_OPTIONS)" AND NOT value MATCHES "${word}")
      set(value "")
    elseif(name MATCHES "^(LINK|COMPILE)_")
      set(name "the directory's ${name}")
    endif()
    if(NOT value STREQUAL "")
      list(APPEND given "${name} (${value})")
    endif()
  endforeach()
  set(given "${given}" PARENT_SCOPE)
endfunction()

# halving_tally_build(VAR CONFIG CHECK OPTION...): sets VAR to YES where a
# program, CHECK and a main that prints "ran", built as CONFIG is, with
# the directory's compile options (in compile), and linked with these
# options, links and, unless CHECK is given or this machine cannot run it
# (can_run), runs and prints that; else to why not. Each inner project
# knows only CONFIG, as a single-config build of it would, and builds a
# program whatever a toolchain file says. Nothing is kept from one
# configure to the next, and nothing is left in the cache.
function(halving_tally_build var config check)
  set(CMAKE_TRY_COMPILE_CONFIGURATION ${config})
  set(CMAKE_TRY_COMPILE_TARGET_TYPE EXECUTABLE)
  set(dir ${PROJECT_BINARY_DIR}/CMakeFiles/halving-tally-probe)
  file(WRITE ${dir}.cpp "${check}#include <iostream>\nint main() { std::cout << \"ran\\n\"; }\n")
  set(args ${dir} ${dir}.cpp CMAKE_FLAGS -DCMAKE_CONFIGURATION_TYPES=${config}
    COMPILE_DEFINITIONS ${compile} LINK_OPTIONS ${ARGN})
  set(run ${can_run})
  if(check)
    set(run NO)
  endif()
  if(run)
    try_run(HALVING_TALLY_PROBE_RAN HALVING_TALLY_PROBE_BUILT ${args}
      COMPILE_OUTPUT_VARIABLE log RUN_OUTPUT_VARIABLE out)
  else()
    try_compile(HALVING_TALLY_PROBE_BUILT ${args} OUTPUT_VARIABLE log)
  endif()
  set(built ${HALVING_TALLY_PROBE_BUILT})
  set(ran ${HALVING_TALLY_PROBE_RAN})
  unset(HALVING_TALLY_PROBE_BUILT CACHE)
  unset(HALVING_TALLY_PROBE_RAN CACHE)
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
    # with --fatal-warnings, so only its warnings tell; the probes run in
    # the C locale, so that they are in English. The log holds the command
    # line too, so only a warning counts: the driver's, which quotes the
    # option, or the linker's, which names its last part.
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
# them, pass their probe, and to why not where they do not.
macro(halving_tally_try var config row)
  string(REGEX MATCH "^([^|]*)\\|(.*)$" _ "${row}")
  separate_arguments(options UNIX_COMMAND "${CMAKE_MATCH_1}")
  separate_arguments(_condition UNIX_COMMAND "${CMAKE_MATCH_2}")
  if(${_condition})
    halving_tally_build(${var} ${config} "" ${ARGN} ${options})
  else()
    set(${var} "")
  endif()
endmacro()

# halving_tally_link(TARGET CONFIG...): link TARGET in each configuration as
# chosen here, and write the options chosen to halving-tally-link/CONFIG.txt
# in the project's build directory, one per line, for whatever is to be
# linked alike.
function(halving_tally_link target)
  # Only the configurations built now have a file: one left from an
  # earlier configure would name a link that no longer exists.
  set(files ${PROJECT_BINARY_DIR}/halving-tally-link)
  file(REMOVE_RECURSE ${files})
  foreach(config IN LISTS ARGN)
    file(WRITE ${files}/${config}.txt "")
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
  # A linker's warnings are read in English. An empty LC_ALL, as it is
  # put back where it was not set, is one that is not set.
  set(lc_all "$ENV{LC_ALL}")
  set(ENV{LC_ALL} C)
  get_directory_property(compile COMPILE_OPTIONS)
  set(probed NO)
  foreach(config IN LISTS ARGN)
    string(TOUPPER "${config}" c)
    halving_tally_given(${config})
    if(given)
      # One place "says (VALUE)"; several "(VALUE) and ... say".
      list(LENGTH given count)
      list(JOIN given " and " how)
      if(count EQUAL 1)
        string(REGEX REPLACE "^([^(]*) [(]" "\\1 says (" how "${how}")
      else()
        string(APPEND how " say")
      endif()
      message(STATUS "halving-tally: ${config}: linking as ${how}, with no option of its own")
      continue()
    endif()
    if(NOT can_run AND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${c}} ${compile}" MATCHES "-fsanitize=")
      # A sanitizer's runtime may link statically and then crash, which
      # only a run would show.
      message(STATUS "halving-tally: ${config}: linking as the flags say, with no option of its own: "
        "a static link with -fsanitize= may crash, and programs cannot be run here to show that it works")
      continue()
    endif()

    # A PIE is asked for by CMAKE_POSITION_INDEPENDENT_CODE=ON. It is
    # wanted where it is asked for, or where that variable is not set and
    # the code is position-independent, which gcc and clang show by
    # defining __PIC__, as they do by default where they link PIEs by
    # default. Windows has no static PIE: MinGW takes -static-pie and
    # links dynamically, and its -static program already has a relocatable
    # base.
    set(pie_asked NO)
    set(pie_default NO)
    if(NOT WIN32)
      if(CMAKE_POSITION_INDEPENDENT_CODE)
        set(pie_asked YES)
      elseif(NOT DEFINED CMAKE_POSITION_INDEPENDENT_CODE)
        halving_tally_build(pie_default ${config} "#ifndef __PIC__\n#error\n#endif\n")
        if(NOT pie_default STREQUAL YES)
          set(pie_default NO)
        endif()
      endif()
    endif()
    set(pie_wanted NO)
    if(pie_asked OR pie_default)
      set(pie_wanted YES)
    endif()

    set(chosen "")
    set(found NO)
    set(not_taken "")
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
    # $<CONFIG:...> takes only names of letters, digits and underscores.
    target_link_options(${target} PRIVATE "$<$<STREQUAL:$<UPPER_CASE:$<CONFIG>>,${c}>:${chosen}>")
    foreach(option IN LISTS chosen)
      file(APPEND ${files}/${config}.txt "${option}\n")
    endforeach()
    set(probed YES)
  endforeach()
  set(ENV{LC_ALL} "${lc_all}")
  # The modes give the PIE link options themselves. CMake adds its own
  # (-pie, under policy CMP0083 once check_pie_supported() has run) after
  # every other link option, which would make a static PIE dynamic, and
  # for a whole directory; here, where the only target is this one, it
  # adds none wherever a configuration was probed.
  if(probed)
    set(CMAKE_CXX_LINK_PIE_SUPPORTED NO PARENT_SCOPE)
  endif()
endfunction()
