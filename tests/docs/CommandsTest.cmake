# The README's two commands, the first one and the test command, are what CI runs: .ci/run holds
# each of them as one line of its own (followed by "|| exit 1", which ends the run on a failure
# inside the && list), and its checks after the first command look for the key pair that the
# first command names.
#
# Takes README and CI_RUN.
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ScriptTest.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ReadmeBlocks.cmake)

readme_command(first ${README} "First run")
readme_command(tests ${README} "Test")
file(STRINGS ${CI_RUN} lines)
foreach(what first tests)
  list(FIND lines "${${what}} || exit 1" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${CI_RUN} does not run the README's ${what} command as it stands there:\n"
                        "  ${${what}}")
  endif()
endforeach()

# The key name is the first command's last word; CI checks both files of it where that command
# puts them.
string(REGEX MATCH "[^ ]+$" name "${first}")
file(READ ${CI_RUN} ci)
foreach(file private.key public.key)
  set(path "build/release/static/keystore/${name}.${file}")
  string(FIND "${ci}" "${path}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${CI_RUN} never checks ${path}, the file that the first command makes")
  endif()
endforeach()
