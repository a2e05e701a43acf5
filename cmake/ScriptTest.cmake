# Helpers for the tests that are CMake scripts (cmake -P): run commands and judge what they give.

# run(COMMAND <command>... [IN <dir>] [OUT <var>] [ERR <var>] [EXPECT_FAILURE])
# Runs the command in <dir> (by default the directory in RUN_DIRECTORY, else the current one)
# and fails the test when its status is not 0, or with EXPECT_FAILURE when it is 0. Its
# standard output goes to the variable OUT names, its standard error to ERR's; one name for both
# gets the two together.
function(run)
  cmake_parse_arguments(PARSE_ARGV 0 arg "EXPECT_FAILURE" "IN;OUT;ERR" "COMMAND")
  if(NOT arg_IN)
    set(arg_IN "${RUN_DIRECTORY}")
  endif()
  set(outVar out)
  set(errVar err)
  if(arg_OUT AND arg_OUT STREQUAL arg_ERR)
    set(errVar out)
  endif()
  execute_process(COMMAND ${arg_COMMAND} WORKING_DIRECTORY "${arg_IN}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE ${outVar} ERROR_VARIABLE ${errVar})
  list(JOIN arg_COMMAND " " shown)
  if(arg_EXPECT_FAILURE AND rc EQUAL 0)
    message(FATAL_ERROR "${shown}: succeeded where it should fail\n${out}${err}")
  elseif(NOT arg_EXPECT_FAILURE AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${shown}: status ${rc}\n${out}${err}")
  endif()
  if(arg_OUT)
    set(${arg_OUT} "${out}" PARENT_SCOPE)
  endif()
  if(arg_ERR AND NOT arg_ERR STREQUAL arg_OUT)
    set(${arg_ERR} "${err}" PARENT_SCOPE)
  endif()
endfunction()

function(expect_equal what got want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${what}\n  got:  ${got}\n  want: ${want}")
  endif()
endfunction()

function(expect_match what text regex)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${what} does not match ${regex}:\n${text}")
  endif()
endfunction()

# tool_command(<var> <program>): in <var>, the command that runs <program>: the program itself,
# or, where the test is given QEMU (and the SYSROOT it loads libraries from) for a cross build's
# program, the program under qemu.
function(tool_command out program)
  if(QEMU)
    set(${out} ${QEMU} -L ${SYSROOT} ${program} PARENT_SCOPE)
  else()
    set(${out} ${program} PARENT_SCOPE)
  endif()
endfunction()

# startable_by_name(<program> <stash>): makes <program>, a file that scripts and make run by its
# name, startable there. Natively it already is. Where the test is given QEMU, the kernel can't
# start a cross build's program without binfmt_misc: the program moves to <stash>, and a script
# in its place starts it under qemu as binfmt_misc would, with the name it was run by as argv[0].
function(startable_by_name program stash)
  if(NOT QEMU)
    return()
  endif()
  file(RENAME ${program} ${stash})
  set(start [=[#!/bin/sh
exec '@QEMU@' -L '@SYSROOT@' -0 "$0" '@stash@' "$@"
]=])
  string(CONFIGURE "${start}" start @ONLY)
  file(WRITE ${program} "${start}")
  file(CHMOD ${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
endfunction()
