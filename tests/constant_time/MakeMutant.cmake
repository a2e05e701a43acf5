# cmake -DNAME=<row of Mutants.cmake> -DSOURCE_DIR=<tree> -DOUT=<mutant.cpp> -P MakeMutant.cmake
#
# Writes the row's file with its text replaced: a test mutant, never the tool. Fails unless the
# text is found exactly once.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/Mutants.cmake)
if(NOT NAME IN_LIST PAIRFORGE_MUTANTS)
  message(FATAL_ERROR "no mutant named '${NAME}' in Mutants.cmake")
endif()
set(file "${SOURCE_DIR}/${PAIRFORGE_MUTANT_${NAME}_FILE}")
set(from "${PAIRFORGE_MUTANT_${NAME}_FROM}")
file(READ "${file}" source)
string(FIND "${source}" "${from}" first)
string(FIND "${source}" "${from}" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last)
  message(FATAL_ERROR "${file}: the text of mutant '${NAME}' is not found exactly once, so the "
                      "mutant can't be made; Mutants.cmake must follow the source:\n${from}")
endif()
string(REPLACE "${from}" "${PAIRFORGE_MUTANT_${NAME}_TO}" mutant "${source}")
# The C library's scans, for the rows that call them.
file(WRITE "${OUT}" "// Generated from ${file} by MakeMutant.cmake (mutant '${NAME}'): a test "
                    "mutant, never the tool.\n#include <cstring>\n${mutant}")
