# SPDX-License-Identifier: MIT
# The link options that halving-tally adds. A run is mostly process start-up,
# and dynamic linking is most of that, so where nothing of the user's can
# change the link, the build adds static link options that CMake's own checks
# show to link cleanly, without a warning; they compile and link, never run.

include_guard(GLOBAL)
include(CheckCXXSourceCompiles)

# halving_tally_links(VAR CONFIG SOURCE OPTION...): where VAR is empty, sets it
# to OPTION..., or YES for none, if a program of SOURCE, built as CONFIG is and
# with the directory's compile options, links with them without a warning.
function(halving_tally_links var config source)
  if(NOT "${${var}}" STREQUAL "")
    return()
  endif()
  set(CMAKE_TRY_COMPILE_CONFIGURATION ${config})
  set(CMAKE_TRY_COMPILE_TARGET_TYPE EXECUTABLE)
  # Under Ninja Multi-Config the inner project must know the configuration.
  set(CMAKE_CONFIGURATION_TYPES ${config})
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CMAKE_CONFIGURATION_TYPES)
  get_directory_property(CMAKE_REQUIRED_DEFINITIONS COMPILE_OPTIONS)
  set(CMAKE_REQUIRED_LINK_OPTIONS ${ARGN})
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("${source}" HALVING_TALLY_LINKS FAIL_REGEX "[Ww]arning")
  if(HALVING_TALLY_LINKS AND ARGN)
    set(${var} ${ARGN} PARENT_SCOPE)
  elseif(HALVING_TALLY_LINKS)
    set(${var} YES PARENT_SCOPE)
  endif()
  # Nothing is cached, so that a reconfigure checks again.
  unset(HALVING_TALLY_LINKS CACHE)
endfunction()

# halving_tally_link(TARGET): adds the options chosen to TARGET's link in
# each configuration, says what it adds, and writes them, one per line, to
# halving-tally-link/CONFIG.txt in the project's build directory.
function(halving_tally_link target)
  set(files ${PROJECT_BINARY_DIR}/halving-tally-link)
  file(REMOVE_RECURSE ${files})
  get_property(multi GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi)
    set(configs ${CMAKE_CONFIGURATION_TYPES})
  elseif(CMAKE_BUILD_TYPE)
    set(configs ${CMAKE_BUILD_TYPE})
  else()
    message(STATUS "halving-tally: adding no link option: no build type is set")
  endif()
  foreach(name IN ITEMS LINK_OPTIONS LINK_LIBRARIES COMPILE_OPTIONS)
    get_directory_property(${name} ${name})
  endforeach()
  # Words that the compiler driver takes as link options, in compile flags,
  # which CMake puts on the link line too; and what only CMake expands.
  string(CONCAT words "(^|[ \t])(-static|--static|-pie([ \t]|$)|--pie|-no-pie|-shared|-rdynamic|-Wl,|-Xlinker|"
    "-fuse-ld=|-fsanitize=|--?sp[e]cs=|-nostdlib|-nodefaultlibs|-nostartfiles|-B|-l|-L|@)|[$]<|SHELL:")
  set(main "#include <iostream>\nint main() { std::cout << 1; }\n")
  # Only glibc 2.36 and later apply packed relocations in a static PIE.
  set(glibc "#include <climits>\n#if !defined(__GLIBC__) || __GLIBC__ * 1000 + __GLIBC_MINOR__ < 2036\n\
#error no packed relocations\n#endif\n")
  set(lc_all "$ENV{LC_ALL}")
  set(ENV{LC_ALL} C)
  foreach(config IN LISTS configs)
    string(TOUPPER "${config}" c)
    set(add "")
    set(why "")
    foreach(name IN ITEMS CMAKE_EXE_LINKER_FLAGS CMAKE_EXE_LINKER_FLAGS_${c} CMAKE_CXX_STANDARD_LIBRARIES
        LINK_OPTIONS LINK_LIBRARIES CMAKE_CXX_COMPILER_ARG1 CMAKE_CXX_LINKER_LAUNCHER
        CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_${c} COMPILE_OPTIONS)
      list(JOIN ${name} " " value)
      string(STRIP "${value}" value)
      string(REGEX REPLACE "^((LINK|COMPILE)_.*)" "the directory's \\1" place "${name}")
      if(name MATCHES "^(CMAKE_CXX_FLAGS|COMPILE_OPTIONS)")
        if(value MATCHES "${words}")
          list(APPEND why "${place} holds a link option (${value})")
        endif()
      # MinGW's platform file puts its system libraries there.
      elseif(NOT value STREQUAL "" AND NOT value STREQUAL ${name}_INIT)
        list(APPEND why "${place} is set (${value})")
      endif()
    endforeach()
    # Policy CMP0083: after check_pie_supported(), CMake links -pie or
    # -no-pie as POSITION_INDEPENDENT_CODE is ON or OFF.
    if(DEFINED CMAKE_POSITION_INDEPENDENT_CODE AND DEFINED CMAKE_CXX_LINK_PIE_SUPPORTED)
      list(APPEND why "CMAKE_POSITION_INDEPENDENT_CODE is set after check_pie_supported()")
    endif()
    list(JOIN why "; " why)
    if(NOT HALVING_TALLY_STATIC)
      set(why "HALVING_TALLY_STATIC is OFF")
    elseif(APPLE)
      set(why "Apple's system libraries link only dynamically")
    elseif(MSVC AND DEFINED CMAKE_MSVC_RUNTIME_LIBRARY)
      set(why "CMAKE_MSVC_RUNTIME_LIBRARY is set (${CMAKE_MSVC_RUNTIME_LIBRARY})")
    elseif(MSVC)
      set_property(TARGET ${target} PROPERTY MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
      set(why "the static C and C++ runtime is chosen as a library (MSVC_RUNTIME_LIBRARY MultiThreaded)")
    elseif(why STREQUAL "")
      set(pic "")
      # PE has no static PIE: MinGW takes -static-pie and links dynamically.
      if(NOT WIN32)
        halving_tally_links(pic ${config} "#ifndef __PIC__\n#error not position-independent\n#endif\n${main}")
      endif()
      if(pic)
        halving_tally_links(add ${config} "${glibc}${main}" -static-pie -Wl,--gc-sections -Wl,-z,pack-relative-relocs)
        halving_tally_links(add ${config} "${main}" -static-pie -Wl,--gc-sections)
      endif()
      set(why "neither -static-pie nor -static links cleanly here")
      if(CMAKE_POSITION_INDEPENDENT_CODE)
        set(why "-static-pie does not link cleanly here, and CMAKE_POSITION_INDEPENDENT_CODE asks for a PIE")
      else()
        halving_tally_links(add ${config} "${main}" -static -Wl,--gc-sections)
      endif()
    endif()
    set(said "adding no link option: ${why}")
    file(WRITE ${files}/${config}.txt "")
    if(add)
      list(JOIN add " " said)
      set(said "adding ${said} to the link")
      string(REPLACE ";" "\n" lines "${add};")
      file(WRITE ${files}/${config}.txt "${lines}")
    endif()
    if(add AND multi)
      target_link_options(${target} PRIVATE "$<$<STREQUAL:$<CONFIG>,${config}>:${add}>")
    elseif(add)
      target_link_options(${target} PRIVATE ${add})
    endif()
    message(STATUS "halving-tally: ${config}: ${said}")
  endforeach()
  set(ENV{LC_ALL} "${lc_all}")
endfunction()
