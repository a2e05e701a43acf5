# cmake -D EXE=<test binary> [-D EMULATOR=<command>] -D OUT=<file> -P ListTestCpus.cmake: writes
# to OUT the weights that the binary's tests declare (tests/support/test_cpus.h), "<suite>.<test>
# <cpus>" a line; an empty file for a binary that declares none. Run after each link, beside
# GoogleTest's listing; a cross-built binary under its EMULATOR.
set(ENV{PAIRFORGE_LIST_TEST_CPUS} 1)
execute_process(COMMAND ${EMULATOR} ${EXE} --gtest_filter=-*
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXE} did not list its tests' weights (${result}):\n${output}${errors}")
endif()
string(REGEX MATCHALL "pairforge-test-cpus: [^\n]*" lines "${output}")
set(rows "")
foreach(line IN LISTS lines)
  string(REPLACE "pairforge-test-cpus: " "" row "${line}")
  string(APPEND rows "${row}\n")
endforeach()
file(WRITE ${OUT} "${rows}")
