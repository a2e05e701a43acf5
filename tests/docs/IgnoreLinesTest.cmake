# The README's .gitignore lines keep every file that a run can leave holding a private key out of
# git: in a project whose .gitignore holds exactly those lines, after each way a run leaves files
# (an ordinary run, a key name with a subdirectory, a long name whose staged names are cut, runs
# killed in their commit, an old private key kept as .old after a failed give-back),
# `git add -A --dry-run` stages no file that holds a private key, and stages the public keys.
# README-Windows.txt gives the same lines.
#
# Takes README, README_WINDOWS, PAIRFORGE, GIT, STRACE and WORK, a directory of its own.
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ScriptTest.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ReadmeBlocks.cmake)
foreach(tool GIT STRACE)
  if(NOT ${tool})
    message(FATAL_ERROR "${tool} not found (scripts/install-deps test installs it)")
  endif()
endforeach()

readme_section_block(lines ${README} "Keep the private key private" gitignore)
file(READ ${README_WINDOWS} windows)
string(REGEX MATCHALL "\n    /[^\n]*" windowsLines "${windows}")
string(REPLACE "\n    " "" windowsLines "${windowsLines}")
list(JOIN windowsLines "\n" windowsLines)
expect_equal("README-Windows.txt's .gitignore lines against the README's" "${windowsLines}\n"
             "${lines}")

file(REMOVE_RECURSE ${WORK})
set(project ${WORK}/shop)
set(RUN_DIRECTORY ${project})
file(WRITE ${project}/go.mod "module example.com/shop\n")
file(WRITE ${project}/.gitignore "${lines}")
file(MAKE_DIRECTORY ${project}/bin ${project}/static/keystore/team)
file(COPY_FILE ${PAIRFORGE} ${project}/bin/pairforge)
file(CHMOD ${project}/bin/pairforge FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
run(COMMAND ${GIT} init -q)

# pairforge(<key name> [strace options...]): one run from the project, traced with the options
# given; a run killed by strace's injection ends without a status of 0, which is its point.
function(pairforge key)
  set(traced "")
  if(ARGN)
    # LeakSanitizer, where the tool is built with it, can't stop a traced process at its exit.
    set(traced ASAN_OPTIONS=$ENV{ASAN_OPTIONS}:detect_leaks=0 ${STRACE} -o /dev/null ${ARGN})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=GOPATH --unset=GOMOD ${traced}
                          bin/pairforge ${key}
                  WORKING_DIRECTORY ${project} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT ARGN AND NOT err MATCHES "密钥生成成功")
    message(FATAL_ERROR "pairforge ${key}: ${err}")
  endif()
endfunction()

string(REPEAT k 240 long)
foreach(key api team/api ${long})
  pairforge(${key})
  # Killed at its first rename: both new keys staged, and the old private key's second name.
  pairforge(${key} -e trace=rename -e inject=rename:signal=KILL:when=1)
endforeach()
# The public key's rename fails and so does the give-back: the old private key is kept as .old.
foreach(key api team/api)
  pairforge(${key} -e trace=rename -e inject=rename:error=EIO:when=2..3)
endforeach()

# Each way of leaving files did leave them: staged files of both keys, cut names, .old copies.
file(GLOB_RECURSE left LIST_DIRECTORIES false RELATIVE ${project} ${project}/static/*)
foreach(form "/\\.api\\.private\\.key\\.[^/]*\\.tmp$" "/\\.api\\.public\\.key\\.[^/]*\\.tmp$"
             "team/\\.api\\.private\\.key\\.[^/]*\\.old$" "keystore/\\.api\\.private\\.key\\.[^/]*\\.old$"
             "/\\.kkkk[^/.]*\\.[^/]*\\.tmp$")
  set(found FALSE)
  foreach(path ${left})
    if(path MATCHES "${form}")
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "no file of the form ${form} was left to check:\n${left}")
  endif()
endforeach()

run(COMMAND ${GIT} add -A --dry-run OUT staged)
string(REGEX MATCHALL "add '[^']*'" staged "${staged}")
set(paths "")
foreach(line ${staged})
  string(REGEX REPLACE "^add '(.*)'$" "\\1" path "${line}")
  list(APPEND paths "${path}")
  file(READ ${project}/${path} contents)
  if(contents MATCHES "PRIVATE KEY")
    message(FATAL_ERROR "git add -A stages ${path}, which holds a private key")
  endif()
endforeach()
foreach(public static/keystore/api.public.key static/keystore/team/api.public.key
               static/keystore/${long}.public.key)
  list(FIND paths ${public} at)
  if(at EQUAL -1)
    message(FATAL_ERROR "git add -A does not stage ${public}:\n${paths}")
  endif()
endforeach()
