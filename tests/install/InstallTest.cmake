# `cmake --install` into a fresh project that holds go.mod, then the installed pairforge run
# from there once, as a maintainer would. The key files are judged by the openssl command line,
# with the commands the README gives; the manual page by man itself. Then the README's recipes
# for a project, taken from the README: the backup, the .gitignore lines, the script and the
# Makefile targets that make the pair only when it is missing (each run twice in a row), and the
# checks that make them fail when the keys were not made.
foreach(tool OPENSSL MAN MAKE GIT)
  if(NOT ${tool})
    message(FATAL_ERROR "${tool} not found (scripts/install-deps installs it)")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ScriptTest.cmake)
set(RUN_DIRECTORY ${PROJECT})

file(REMOVE_RECURSE ${PROJECT})
file(WRITE ${PROJECT}/go.mod "module example.com/shop\n")
set(ownReadme "the project's own README\n")
file(WRITE ${PROJECT}/README.md "${ownReadme}")

run(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PROJECT})
set(program ${PROJECT}/bin/pairforge)
set(manPage ${PROJECT}/share/man/man1/pairforge.1.gz)
foreach(file ${program} ${manPage})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# The packages' README and licence stay out of a project that the tool is installed into.
file(READ ${PROJECT}/README.md readme)
expect_equal("the project's README.md" "${readme}" "${ownReadme}")
foreach(file LICENSE share/doc)
  if(EXISTS ${PROJECT}/${file})
    message(FATAL_ERROR "the install put ${file} into the project")
  endif()
endforeach()

# Run from elsewhere by its full path, so that only the program's place can name the project.
tool_command(command ${program})
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=GOPATH --unset=GOMOD ${command} api
                WORKING_DIRECTORY ${BUILD_DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
expect_equal("pairforge api: exit status" "${rc}" 0)
expect_equal("pairforge api: standard output" "${out}" "")
string(LENGTH "${err}" length)
if(length LESS 20)
  message(FATAL_ERROR "pairforge api: no log line: \"${err}\"")
endif()
string(SUBSTRING "${err}" 0 20 stamp)
string(SUBSTRING "${err}" 20 -1 message)
expect_match("the log line's date and time" "${stamp}"
             "^[0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] $")
set(success "密钥生成成功，请查看 ${PROJECT}/static/keystore/api.***.key\n")
expect_equal("the log line after date and time" "${message}" "${success}")

set(store ${PROJECT}/static/keystore)
file(SIZE ${store}/api.public.key publicSize)
expect_equal("the public key file's size" "${publicSize}" 459)

run(COMMAND ${OPENSSL} rsa -in ${store}/api.private.key -check -noout OUT checked)
expect_equal("openssl rsa -check" "${checked}" "RSA key ok\n")
run(COMMAND ${OPENSSL} pkey -pubin -in ${store}/api.public.key -noout -text OUT text)
expect_match("openssl pkey -pubin -text" "${text}" "Public-Key: \\(2048 bit\\)")
expect_match("openssl pkey -pubin -text" "${text}" "Exponent: 65537 \\(0x10001\\)")
# A SubjectPublicKeyInfo names its algorithm; a bare PKCS #1 RSAPublicKey would not.
run(COMMAND ${OPENSSL} asn1parse -in ${store}/api.public.key OUT parsed)
expect_match("openssl asn1parse" "${parsed}" ":rsaEncryption")
run(COMMAND ${OPENSSL} rsa -in ${store}/api.private.key -noout -modulus OUT privateModulus)
run(COMMAND ${OPENSSL} rsa -pubin -in ${store}/api.public.key -noout -modulus OUT publicModulus)
expect_equal("the public key file's modulus" "${publicModulus}" "${privateModulus}")

file(WRITE ${PROJECT}/file "a release to sign\n")
run(COMMAND ${OPENSSL} dgst -sha256 -sign static/keystore/api.private.key -out file.sig file)
run(COMMAND ${OPENSSL} dgst -sha256 -verify static/keystore/api.public.key -signature file.sig
            file OUT verified)
expect_equal("openssl dgst -verify" "${verified}" "Verified OK\n")

run(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 ${MAN} -M ${PROJECT}/share/man -P cat pairforge
    OUT page)
expect_match("man -M ${PROJECT}/share/man pairforge" "${page}"
             "make an RSA signing key pair in a project")

# readme_block(<file> <lang> <marker>): writes the README's fenced block of this language that
# holds `marker` to <file>, without the list item's indent that a block inside a list has.
function(readme_block file lang marker)
  file(READ ${README} readme)
  # A ';' would split the matches, which are a list.
  string(REPLACE ";" "<semicolon>" readme "${readme}")
  string(REGEX MATCHALL "\n *```${lang}\n[^`]*```" blocks "${readme}")
  foreach(block IN LISTS blocks)
    string(FIND "${block}" "${marker}" at)
    if(NOT at EQUAL -1)
      string(REGEX REPLACE "^\n *```${lang}\n(.*)```$" "\\1" block "${block}")
      string(REGEX REPLACE "(^|\n)  " "\\1" block "${block}")
      string(REGEX REPLACE " +$" "" block "${block}")
      string(REPLACE "<semicolon>" ";" block "${block}")
      file(WRITE ${file} "${block}")
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "no ```${lang} block with \"${marker}\" in ${README}")
endfunction()

# The backup, into a HOME of the test's own.
set(scripts ${PROJECT}/../readme-scripts)
readme_block(${scripts}/backup.sh sh "key-backups")
run(COMMAND ${CMAKE_COMMAND} -E env HOME=${PROJECT}/home sh ${scripts}/backup.sh)
set(backups ${PROJECT}/home/key-backups/shop)
run(COMMAND stat -c %a ${backups} OUT mode)
expect_equal("the backup directory's mode" "${mode}" "700\n")
foreach(key private public)
  file(SHA256 ${store}/api.${key}.key original)
  file(SHA256 ${backups}/api.${key}.key copy)
  expect_equal("the backup of api.${key}.key" "${copy}" "${original}")
endforeach()
run(COMMAND stat -c %a ${backups}/api.private.key OUT mode)
expect_equal("the backup's private key mode" "${mode}" "600\n")

# The .gitignore lines keep the private key, what a killed run leaves, the old private key kept
# as .old and the converted copies out of git, at any depth, and let the public key in (the
# docs_ignore_lines test checks them after real runs).
readme_block(${PROJECT}/.gitignore gitignore "private.key")
run(COMMAND ${GIT} init -q)
foreach(path static/keystore/api.private.key static/keystore/.api.private.key.1-2-3.tmp
             static/keystore/.api.public.key.1-2-3.tmp static/keystore/.api.private.key.1-2-3.old
             static/keystore/team/api.private.key static/keystore/team/.api.private.key.1-2-3.tmp
             keys/api.pk8.pem keys/api.pk8.der)
  run(COMMAND ${GIT} check-ignore -q ${path})
endforeach()
run(COMMAND ${GIT} check-ignore -q static/keystore/api.public.key EXPECT_FAILURE)

# The script that makes the pair, and the Makefile targets that run it, as the README gives
# them, with a HOME of the test's own for the backups. Run twice in a row, `make signing-keys`
# makes the pair once and then leaves it alone; `make new-signing-keys` makes a new one after a
# copy of the old into a new backup directory, earlier backups kept. Both fail on half a pair,
# and after a run that could not make the keys, although pairforge itself exits with status 0.
# They run bin/pairforge by name.
startable_by_name(${program} ${PROJECT}/../pairforge.emulated)
readme_block(${PROJECT}/tools/signing-keys sh "tools/signing-keys [new]")
readme_block(${PROJECT}/Makefile make "signing-keys:")
# The README's recipes make keys/ in the project: a target of that name would be up to date.
file(MAKE_DIRECTORY ${PROJECT}/keys)
set(make ${CMAKE_COMMAND} -E env HOME=${PROJECT}/home ${MAKE} -s)
set(backups ${PROJECT}/home/key-backups/shop)
file(REMOVE_RECURSE ${backups})
function(pair_hash out dir)
  file(SHA256 ${dir}/api.private.key private)
  file(SHA256 ${dir}/api.public.key public)
  set(${out} "${private} ${public}" PARENT_SCOPE)
endfunction()
file(REMOVE ${store}/api.private.key ${store}/api.public.key)

run(COMMAND ${make} signing-keys OUT said ERR said)
expect_match("make signing-keys" "${said}" "密钥生成成功")
run(COMMAND ${OPENSSL} rsa -in ${store}/api.private.key -check -noout OUT checked)
expect_equal("openssl rsa -check after make signing-keys" "${checked}" "RSA key ok\n")
pair_hash(first ${store})
run(COMMAND ${make} signing-keys OUT said ERR said)
expect_equal("make signing-keys a second time" "${said}" "")
pair_hash(again ${store})
expect_equal("the pair after make signing-keys a second time" "${again}" "${first}")
if(EXISTS ${backups})
  message(FATAL_ERROR "make signing-keys made a backup, and replaced nothing")
endif()

run(COMMAND ${make} new-signing-keys OUT said ERR said)
expect_match("make new-signing-keys" "${said}" "密钥生成成功")
pair_hash(second ${store})
if(second STREQUAL first)
  message(FATAL_ERROR "make new-signing-keys left the old pair")
endif()
pair_hash(backup ${backups}/1)
expect_equal("backup 1 after make new-signing-keys" "${backup}" "${first}")
run(COMMAND stat -c %a ${backups}/1 OUT mode)
expect_equal("the mode of backup 1" "${mode}" "700\n")
run(COMMAND ${make} new-signing-keys OUT said ERR said)
pair_hash(third ${store})
pair_hash(backup ${backups}/2)
expect_equal("backup 2 after make new-signing-keys again" "${backup}" "${second}")
pair_hash(backup ${backups}/1)
expect_equal("backup 1 after make new-signing-keys again" "${backup}" "${first}")

# Half a pair: neither target completes or replaces it.
file(RENAME ${store}/api.public.key ${PROJECT}/api.public.key.kept)
foreach(target signing-keys new-signing-keys)
  run(COMMAND ${make} ${target} EXPECT_FAILURE OUT said ERR said)
  expect_match("make ${target} with half a pair" "${said}" "half a pair")
  file(SHA256 ${store}/api.private.key private)
  string(REGEX MATCH "^[^ ]+" want "${third}")
  expect_equal("the private key after make ${target} with half a pair" "${private}" "${want}")
  if(EXISTS ${store}/api.public.key)
    message(FATAL_ERROR "make ${target} made a public key beside a private key of its own")
  endif()
endforeach()
file(RENAME ${PROJECT}/api.public.key.kept ${store}/api.public.key)

# The time-stamp check succeeds after a run that made the keys.
readme_block(${scripts}/newer.sh sh "-nt \"$start\"")
run(COMMAND sh ${scripts}/newer.sh)
file(RENAME ${PROJECT}/static ${PROJECT}/static.kept)
file(WRITE ${PROJECT}/static "not a directory\n")
run(COMMAND ${make} signing-keys EXPECT_FAILURE OUT said ERR said)
expect_match("make signing-keys with a file at static" "${said}" "mkdir ${PROJECT}/static: not a directory")
run(COMMAND sh ${scripts}/newer.sh EXPECT_FAILURE)
file(REMOVE ${PROJECT}/static)
file(RENAME ${PROJECT}/static.kept ${PROJECT}/static)
