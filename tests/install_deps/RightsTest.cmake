# What scripts/install-deps does by who runs it: root runs apt-get itself, another user runs it
# through sudo, and a user without sudo is told that it needs root or sudo, with nothing
# installed and apt-get never called; the same holds for fetching openssl's sources, which the
# profiles that build the exe go on to do (scripts/mingw-openssl).
#
# Takes SCRIPTS (the scripts directory), BASH, SETPRIV (empty where there is none) and WORK, a
# directory of its own.
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ScriptTest.cmake)

file(REMOVE_RECURSE ${WORK})
# dpkg-query finds every package missing, or with PF_INSTALLED every one installed (libssl-dev
# of a version never built); apt-get says what it was asked, and sudo runs what it is given.
file(WRITE ${WORK}/stand-ins/dpkg-query [[#!/bin/sh
[ -n "$PF_INSTALLED" ] || exit 1
case "$*" in
  *source:Version*) echo 3.0.0-1 ;;
  *) printf 'install ok installed' ;;
esac
]])
file(WRITE ${WORK}/stand-ins/apt-get "#!/bin/sh\necho \"$*\" >>\"$PF_CALLS\"\n")
file(WRITE ${WORK}/stand-ins/sudo "#!/bin/sh\necho sudo >>\"$PF_CALLS\"\nexec \"$@\"\n")
set(executable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
               WORLD_EXECUTE)
file(CHMOD ${WORK}/stand-ins/dpkg-query ${WORK}/stand-ins/apt-get ${WORK}/stand-ins/sudo
     FILE_PERMISSIONS ${executable})
# The scripts' copies, where another user may read them.
file(COPY ${SCRIPTS}/install-deps ${SCRIPTS}/mingw-openssl DESTINATION ${WORK}/scripts
     FILE_PERMISSIONS ${executable})

execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(asOther "")
if(uid EQUAL 0)
  if(NOT SETPRIV)
    message(FATAL_ERROR "run as root, and no setpriv to run the scripts as another user")
  endif()
  set(asOther ${SETPRIV} --reuid=65534 --regid=65534 --clear-groups)
endif()

# case(<name> <profile> <installed: YES or NO> <sudo: YES or NO> <as: ROOT or OTHER> <status>
#      <output regex> <calls regex>): scripts/install-deps <profile> on a PATH of the tools that
# it uses, with or without the stand-in sudo, and what apt-get and sudo were asked.
function(case name profile installed sudo as status said calls)
  set(dir ${WORK}/${name})
  file(MAKE_DIRECTORY ${dir}/bin ${dir}/home)
  file(CHMOD ${dir} ${dir}/home DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_WRITE GROUP_EXECUTE WORLD_READ WORLD_WRITE WORLD_EXECUTE)
  set(tools dpkg-query apt-get)
  if(sudo)
    list(APPEND tools sudo)
  endif()
  foreach(tool ${tools})
    file(CREATE_LINK ${WORK}/stand-ins/${tool} ${dir}/bin/${tool} SYMBOLIC)
  endforeach()
  foreach(tool bash grep id dirname cat readlink sha256sum cut)
    find_program(found_${tool} ${tool} REQUIRED)
    file(CREATE_LINK ${found_${tool}} ${dir}/bin/${tool} SYMBOLIC)
  endforeach()
  set(prefix "")
  if(as STREQUAL OTHER)
    set(prefix ${asOther})
  endif()
  set(marks "")
  if(installed)
    set(marks PF_INSTALLED=1)
  endif()
  execute_process(COMMAND ${prefix} env -i PATH=${dir}/bin HOME=${dir}/home PF_CALLS=${dir}/calls
                          ${marks} PAIRFORGE_DEB_SRC_LIST=${dir}/deb-src.sources
                          ${BASH} ${WORK}/scripts/install-deps ${profile}
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc ERROR_VARIABLE err
                  OUTPUT_VARIABLE out)
  expect_equal("${name}: the status" "${rc}" "${status}")
  expect_match("${name}: what it says" "${out}${err}" "${said}")
  set(got "")
  if(EXISTS ${dir}/calls)
    file(READ ${dir}/calls got)
  endif()
  expect_match("${name}: what apt-get and sudo were asked" "${got}" "${calls}")
endfunction()

set(update "update -qq\n")
set(install "install -y -qq --no-install-recommends cmake ninja-build g[+][+] libssl-dev\n")
case(other_without_sudo "" NO NO OTHER 1 "^install-deps: [^\n]* needs root or sudo[^\n]*\n$" "^$")
case(other_with_sudo "" NO YES OTHER 0 "installing" "^sudo\n${update}sudo\n${install}$")
case(sources_other_without_sudo package YES NO OTHER 1
     "^mingw-openssl: fetching openssl's sources needs root or sudo[^\n]*\n$" "^$")
if(uid EQUAL 0)
  case(root_without_sudo "" NO NO ROOT 0 "installing" "^${update}${install}$")
endif()
