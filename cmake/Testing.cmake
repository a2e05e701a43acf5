# The cross-built tests run under Wine (Windows) or qemu-user (Linux), which the toolchain file
# finds.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  if(WIN32)
    set(emulator "Wine not found")
    set(profile test)
  else()
    set(emulator "qemu-user (${PAIRFORGE_CROSS_QEMU}) not found")
    set(profile cross)
  endif()
  message(FATAL_ERROR "${emulator}: the cross-built tests run under it (scripts/install-deps "
                      "${profile} installs it; -DPAIRFORGE_TESTS=OFF builds without tests)")
endif()

# How many tests run at once follows the machine, not a number written into the presets. The
# test presets hand ctest the file written here, which offers as many "cpus" slots as this
# configure may use (nproc: an affinity mask such as taskset's counts); every test takes one slot
# (the add_test below), and a test that keeps more CPUs busy says so: a GoogleTest case where it
# is declared (tests/support/test_cpus.h), a binary's every case or another test here, with
# pairforge_discover_tests' CPUS or pairforge_test_cpus.
# Configure again after moving a build to another machine.
include(ProcessorCount)
ProcessorCount(PAIRFORGE_TEST_CPUS)
if(PAIRFORGE_TEST_CPUS LESS 1)
  set(PAIRFORGE_TEST_CPUS 1)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/test-cpus.json
     "{\"version\": {\"major\": 1, \"minor\": 0},\n"
     " \"local\": [{\"cpus\": [{\"id\": \"0\", \"slots\": ${PAIRFORGE_TEST_CPUS}}]}]}\n")
# Read by ctest before any test of ours is defined (TestCpus.cmake.in): each add_test takes one
# slot, and a GoogleTest binary's tests take what they declare.
configure_file(${CMAKE_CURRENT_LIST_DIR}/TestCpus.cmake.in ${CMAKE_BINARY_DIR}/test-cpus.cmake @ONLY)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
             ${CMAKE_BINARY_DIR}/test-cpus.cmake)

# pairforge_test_cpus(<var> <n>): in <var>, the test properties of a test that keeps <n> CPUs busy
# (a program and a tracer, or runs side by side), at most as many as there are. ctest adds
# resource groups up, so these are the slots beyond the one that every test takes.
function(pairforge_test_cpus var n)
  if(n GREATER PAIRFORGE_TEST_CPUS)
    set(n ${PAIRFORGE_TEST_CPUS})
  endif()
  math(EXPR more "${n} - 1")
  if(more GREATER 0)
    set(${var} RESOURCE_GROUPS cpus:${more} PARENT_SCOPE)
  else()
    set(${var} "" PARENT_SCOPE)
  endif()
endfunction()

# Which tool the end-to-end tests run: this build's, or a Linux cross build's under emulation.
include(${CMAKE_CURRENT_LIST_DIR}/EmulatedTool.cmake)

# How many times longer than in an optimised build a program of this build takes; the limits
# inside the tests (tests/support/time_limits.h) are multiplied by it. The sanitizers slow every
# program down several times over. Every test binary, and the test support library, links
# pf_time_limits, the one place that hands the factor to the compiler.
if(PAIRFORGE_SANITIZE OR PAIRFORGE_TSAN)
  set(slowdown 10)
elseif((CMAKE_CROSSCOMPILING_EMULATOR AND NOT WIN32) OR PAIRFORGE_EMULATED_BUILD)
  # qemu-user translates every instruction of the program it runs.
  set(slowdown 10)
else()
  set(slowdown 1)
endif()
set(PAIRFORGE_TEST_SLOWDOWN ${slowdown} CACHE STRING
    "How many times the tests' time limits are stretched for this build (raise it on a slow machine)")
add_library(pf_time_limits INTERFACE)
target_compile_definitions(pf_time_limits INTERFACE PAIRFORGE_TEST_SLOWDOWN=${PAIRFORGE_TEST_SLOWDOWN})

# pairforge_discover_tests(<target> [CPUS <n>] [FILTER <gtest filter>] [PROPERTIES ...]): every
# case of a GoogleTest binary (or those FILTER picks, for cases that need properties of their
# own) becomes a test of its own. A case keeps as many CPUs busy as its declaration says
# (TEST_F_CPUS, TEST_P_CPUS), any other CPUS (default 1). Listing the cases and their weights at
# build time may wait behind a loaded machine.
function(pairforge_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CPUS;FILTER" "PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pairforge_discover_tests: unknown arguments ${arg_UNPARSED_ARGUMENTS} "
                        "(a case's weight is declared with the case: tests/support/test_cpus.h)")
  endif()
  if(NOT arg_CPUS)
    set(arg_CPUS 1)
  endif()
  target_link_libraries(${target} PRIVATE pf_time_limits)
  # One list of cases for each call, as a binary may be discovered in parts (FILTER); its weights
  # are asked for once.
  get_property(calls TARGET ${target} PROPERTY PAIRFORGE_DISCOVERIES)
  if(NOT calls)
    set(calls 0)
  endif()
  math(EXPR calls "${calls} + 1")
  set_property(TARGET ${target} PROPERTY PAIRFORGE_DISCOVERIES ${calls})
  set(declared ${CMAKE_CURRENT_BINARY_DIR}/${target}_cpus.txt)
  if(calls EQUAL 1)
    # A cross-built binary is asked through its emulator, as GoogleTest's listing does.
    string(REPLACE ";" "$<SEMICOLON>" emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> "-DEMULATOR=${emulator}"
              -D OUT=${declared} -P ${PROJECT_SOURCE_DIR}/cmake/ListTestCpus.cmake
      BYPRODUCTS ${declared} VERBATIM)
  endif()
  set(filter)
  if(arg_FILTER)
    set(filter TEST_FILTER ${arg_FILTER})
  endif()
  set(cases ${target}_TESTS_${calls})
  gtest_discover_tests(${target} ${filter} TEST_LIST ${cases} DISCOVERY_TIMEOUT 120
                       PROPERTIES ${arg_PROPERTIES})
  # Included by ctest after GoogleTest's listing, which defines the list of cases.
  set(weigh ${CMAKE_CURRENT_BINARY_DIR}/${target}_cpus_${calls}.cmake)
  file(WRITE ${weigh} "pairforge_weigh_tests(${cases} ${arg_CPUS} [==[${declared}]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${weigh})
endfunction()

# pairforge_add_gtest(<target>): registers a GoogleTest binary with CTest.
#
# Natively and under qemu-user every case becomes a test of its own. Under Wine each start costs
# seconds, so the binary runs as one test, once the Wine prefix exists; Wine's server runs beside
# the program.
function(pairforge_add_gtest target)
  if(WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR)
    target_link_libraries(${target} PRIVATE pf_time_limits)
    add_test(NAME ${target} COMMAND ${target})
    pairforge_test_cpus(weight 2)
    set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 900 ${weight})
  else()
    pairforge_discover_tests(${target})
  endif()
endfunction()

# pairforge_add_wine_prefix(<wine command>...): a test that makes the Wine prefix (WINEPREFIX, set
# by the test preset) before any test that requires the fixture "wine_prefix". Making a prefix
# takes tens of seconds, and several Wine starts doing it at once would race over it.
function(pairforge_add_wine_prefix)
  add_test(NAME wine_prefix COMMAND ${ARGN} wineboot -i)
  pairforge_test_cpus(weight 2)
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300 ${weight})
endfunction()

if(WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR)
  pairforge_add_wine_prefix(${CMAKE_CROSSCOMPILING_EMULATOR})
endif()
