# The choice of the openssl source version that scripts/mingw-openssl builds for the exe, made
# against recorded states of apt's source index: apt-get, apt-cache and dpkg-query are
# stand-ins (STAND_INS, first on PATH) replaying apt's answers, so no network is needed. The
# script stops once it has chosen (PAIRFORGE_OPENSSL_CHOOSE_ONLY) and prints the version.
#
# Takes SCRIPT (scripts/mingw-openssl), STAND_INS and WORK, a directory of its own.
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ScriptTest.cmake)

set(v17 3.0.17-1~deb12u2)
set(v19 3.0.19-1~deb12u2)
set(v20 3.0.20-1~deb12u2)
set(v22 3.0.22-1~deb12u2)

# The failure's last words: each version tried, in the order tried, and why it was passed over.
string(CONCAT none_fetchable "no version of openssl could be fetched[^\n]*\n"
       "  ${v19}: not listed in the source index\n"
       "  ${v22}: a file answers 404 [(]openssl_3.0.22.orig.tar.gz[)]\n"
       "  ${v20}: a file fails its check against the signed index\n"
       "  ${v17}: the unpacked tree is version 3.0.16-1~deb12u1\n$")

# name | libssl-dev's version | the listed versions, in apt's order, with the answer each one's
# files get (ok, 404, mismatch, or tree=T: sources whose tree is version T) | versions built
# before, in the cache (V@other: built with other Configure options, where a script that named
# its builds by version alone put it) | the version chosen, or "fails" | what stderr says,
# regexes joined by " && " | what apt-get is never asked, a regex
set(rows
  "installed listed and fetchable | ${v20} | ${v20}:ok ${v17}:ok ${v22}:ok | | ${v20}
   | | openssl=${v22}"
  "installed not listed, newest taken | ${v19} | ${v20}:ok ${v17}:ok ${v22}:ok | | ${v22}
   | passing over openssl ${v19}: not listed in the source index |"
  "newest answering 404 | ${v19} | ${v20}:ok ${v17}:ok ${v22}:404 | | ${v20}
   | ${v19}: not listed && ${v22}: a file answers 404 [(]openssl_3.0.22.orig.tar.gz[)] |"
  "newest failing its check | ${v20} | ${v20}:mismatch ${v17}:ok ${v22}:mismatch | | ${v17}
   | ${v20}: a file fails its check && ${v22}: a file fails its check |"
  "none fetchable | ${v19} | ${v20}:mismatch ${v17}:tree=3.0.16-1~deb12u1 ${v22}:404 | | fails
   | ${none_fetchable} |"
  "installed built before, no look at the index | ${v19} | ${v22}:ok | ${v19} | ${v19} | | ."
  "a build the fallback reaches is reused | ${v19} | ${v20}:ok ${v22}:404 | ${v20} | ${v20}
   | | openssl=${v20}"
  "a build made before is left for a newer one that can be had | ${v19} | ${v20}:ok ${v22}:ok
   | ${v20} ${v17} | ${v22} | |"
  "the installed version built with other options is not taken | ${v19} | ${v22}:ok
   | ${v19}@other | ${v22} | passing over openssl ${v19}: not listed in the source index |"
  "a fallback's build with other options is not taken | ${v19}
   | ${v22}:404 ${v20}:mismatch ${v17}:ok | ${v20}@other | ${v17}
   | ${v20}: a file fails its check |")

# Where the script keeps a build of a version with its present options.
execute_process(COMMAND ${CMAKE_COMMAND} -E env PAIRFORGE_OPENSSL_OPTIONS_ONLY=1 ${SCRIPT}
                RESULT_VARIABLE rc OUTPUT_VARIABLE options OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT options MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "the script names no digest of its options (status ${rc}): '${options}'")
endif()
function(build_dir out v)
  if(v MATCHES "^(.*)@other$")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} ${v}_${options} PARENT_SCOPE)
  endif()
endfunction()

# A source package of version <tree> in <dir>, for the stand-in apt-get to hand out, with the
# VERSION.dat that OpenSSL's tree has.
function(make_sources dir tree)
  string(REGEX REPLACE "-[^-]*$" "" upstream "${tree}")
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" _ "${upstream}")
  set(root ${dir}/openssl-${upstream})
  file(WRITE ${root}/VERSION.dat
       "MAJOR=${CMAKE_MATCH_1}\nMINOR=${CMAKE_MATCH_2}\nPATCH=${CMAKE_MATCH_3}\n")
  file(WRITE ${root}/debian/source/format "3.0 (quilt)\n")
  file(WRITE ${root}/debian/control "Source: openssl\nMaintainer: a <a@example.org>\n\n"
             "Package: openssl\nArchitecture: any\nDescription: a\n a\n")
  file(WRITE ${root}/debian/changelog "openssl (${tree}) bookworm; urgency=medium\n\n  * a\n\n"
             " -- a <a@example.org>  Mon, 01 Jan 2024 00:00:00 +0000\n")
  run(COMMAND tar czf openssl_${upstream}.orig.tar.gz --exclude=debian openssl-${upstream}
      IN ${dir})
  run(COMMAND dpkg-source -q -b openssl-${upstream} IN ${dir} OUT out ERR out)
  file(REMOVE_RECURSE ${root})
endfunction()

file(REMOVE_RECURSE ${WORK})
set(failures "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "[ \n]*\\|[ \n]*" "|" row "${row}")
  string(REPLACE "|" ";" fields "${row}|")
  set(i 0)
  foreach(field name installed answers cached expected said unasked)
    list(GET fields ${i} ${field})
    math(EXPR i "${i} + 1")
  endforeach()
  string(MAKE_C_IDENTIFIER "${name}" id)
  set(index ${WORK}/${id})
  set(home ${index}/home)
  file(WRITE ${index}/installed "${installed}")
  file(WRITE ${index}/listed "")
  separate_arguments(answers UNIX_COMMAND "${answers}")
  foreach(answer IN LISTS answers)
    string(REGEX REPLACE ":.*$" "" v "${answer}")
    string(REGEX REPLACE "^[^:]*:" "" how "${answer}")
    file(APPEND ${index}/listed "${v}\n")
    file(WRITE ${index}/answer/${v} "${how}")
    if(how MATCHES "^(ok|tree=(.*))$" AND NOT EXISTS ${WORK}/sources/${v}/${how})
      set(tree ${v})
      if(CMAKE_MATCH_2)
        set(tree ${CMAKE_MATCH_2})
      endif()
      file(MAKE_DIRECTORY ${WORK}/sources/${v}/${how})
      make_sources(${WORK}/sources/${v}/${how} ${tree})
    endif()
  endforeach()
  separate_arguments(cached UNIX_COMMAND "${cached}")
  foreach(v IN LISTS cached)
    build_dir(dir ${v})
    string(REGEX REPLACE "@other$" "" built ${v})
    file(WRITE ${home}/.cache/pairforge/openssl-mingw64/${dir}/built-from "${built}\n")
  endforeach()

  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "PATH=${STAND_INS}:$ENV{PATH}" HOME=${home} PF_INDEX=${index}
            PF_SOURCES=${WORK}/sources PAIRFORGE_DEB_SRC_LIST=${index}/deb-src.sources
            PAIRFORGE_OPENSSL_CHOOSE_ONLY=1 ${SCRIPT}
    WORKING_DIRECTORY ${index} RESULT_VARIABLE rc OUTPUT_VARIABLE chosen ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(problems "")
  if(expected STREQUAL "fails")
    if(rc EQUAL 0)
      list(APPEND problems "chose ${chosen} where it should fail")
    endif()
  elseif(NOT rc EQUAL 0)
    list(APPEND problems "status ${rc} where it should choose ${expected}")
  elseif(NOT chosen STREQUAL expected)
    list(APPEND problems "chose ${chosen}, not ${expected}")
  endif()
  string(REGEX REPLACE "[ \n]*&&[ \n]*" ";" said "${said}")
  foreach(regex IN LISTS said)
    if(NOT err MATCHES "${regex}")
      list(APPEND problems "stderr says nothing matching: ${regex}")
    endif()
  endforeach()
  if(NOT unasked STREQUAL "" AND EXISTS ${index}/apt-get.calls)
    file(READ ${index}/apt-get.calls calls)
    if(calls MATCHES "${unasked}")
      list(APPEND problems "apt-get was asked for what matches ${unasked}:\n${calls}")
    endif()
  endif()
  foreach(v IN LISTS cached)
    build_dir(dir ${v})
    if(NOT EXISTS ${home}/.cache/pairforge/openssl-mingw64/${dir}/built-from
       OR EXISTS ${home}/.cache/pairforge/openssl-mingw64/current)
      list(APPEND problems "the cache was changed by a run that only chooses")
    endif()
  endforeach()
  if(problems)
    list(JOIN problems "\n  " problems)
    string(APPEND failures "${name}:\n  ${problems}\n  stderr:\n${err}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
