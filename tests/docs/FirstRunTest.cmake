# The run part of the README's first command (what follows its last "&&") makes its pair in the
# build tree, whatever the environment says: here the checkout lies in a Go project (a go.mod
# above it), GOPATH names that project, and GOMOD names its go.mod, as on many Go developers'
# machines. The README's "First run" says where the pair went, and warns before a rerun.
#
# Takes README, PAIRFORGE (a built tool, standing for build/release/pairforge) and WORK, a
# directory of its own.
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ScriptTest.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ReadmeBlocks.cmake)

readme_command(first ${README} "First run")
string(FIND "${first}" " && " last REVERSE)
if(last EQUAL -1)
  message(FATAL_ERROR "the first command has no run part after an &&: ${first}")
endif()
math(EXPR last "${last} + 4")
string(SUBSTRING "${first}" ${last} -1 runPart)
string(REGEX MATCH "[^ ]+$" name "${runPart}")

file(REMOVE_RECURSE ${WORK})
set(project ${WORK}/shop)
set(checkout ${project}/tools/pairforge)
file(WRITE ${project}/go.mod "module example.com/shop\n")
file(MAKE_DIRECTORY ${checkout}/build/release)
file(COPY_FILE ${PAIRFORGE} ${checkout}/build/release/pairforge)
file(CHMOD ${checkout}/build/release/pairforge
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

execute_process(COMMAND ${CMAKE_COMMAND} -E env GOPATH=${project} GOMOD=${project}/go.mod
                        sh -c "${runPart}"
                WORKING_DIRECTORY ${checkout} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
set(store ${checkout}/build/release/static/keystore)
expect_equal("${runPart}: the status" "${rc}" 0)
expect_match("${runPart}: the line" "${err}"
             "^[0-9/]+ [0-9:]+ 密钥生成成功，请查看 ${store}/${name}\\.\\*\\*\\*\\.key\n$")
foreach(file ${store}/${name}.private.key ${store}/${name}.public.key)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${runPart} did not write ${file}")
  endif()
endforeach()
if(EXISTS ${project}/static)
  message(FATAL_ERROR "${runPart} wrote into the project above the checkout (${project}/static)")
endif()

# The section that holds the command says where the pair is, and that a rerun replaces it.
file(READ ${README} readme)
string(FIND "${readme}" "\n## First run\n" at)
string(SUBSTRING "${readme}" ${at} -1 section)
string(SUBSTRING "${section}" 1 -1 section)
string(FIND "${section}" "\n## " next)
string(SUBSTRING "${section}" 0 ${next} section)
expect_match("README.md, First run" "${section}" "build/release/static/keystore/${name}\\.private\\.key")
expect_match("README.md, First run" "${section}" "[Bb]efore you run it again")
expect_match("README.md, First run" "${section}" "rerun[^.]*replaces")
