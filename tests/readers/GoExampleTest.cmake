# The Go program of doc/readers.md, taken from there, run as it says (as tools/sign/main.go,
# `go run ./tools/sign release.tar.gz` in the project's root) on a fresh key pair, with the
# standard library alone and nothing fetched; the project's own package still builds beside it. Its signature must pass `openssl dgst -sha256 -verify` and equal
# openssl's own, since PKCS #1 v1.5 signing has no randomness. Then Go's other parsers refuse
# the files as the table of doc/readers.md says. Last, the README's go:generate line, run twice
# in a row by `go generate`: the pair is made once and then left alone. Without Go it skips,
# saying so.
if(NOT GO)
  message("SKIPPED: go not found (scripts/install-deps test installs golang-go)")
  return()
endif()
if(NOT OPENSSL)
  message(FATAL_ERROR "openssl not found (scripts/install-deps test installs it)")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ScriptTest.cmake)

file(READ ${READERS} readers)
if(NOT readers MATCHES "\n```go\n(.*)\n```\n")
  message(FATAL_ERROR "no ```go block in ${READERS}")
endif()
# The greedy match above may run into a later block; the program ends at the first fence.
string(FIND "${CMAKE_MATCH_1}" "\n```" end)
string(SUBSTRING "${CMAKE_MATCH_1}" 0 ${end} program)
if(end EQUAL -1)
  set(program "${CMAKE_MATCH_1}")
endif()

file(REMOVE_RECURSE ${PROJECT})
file(WRITE ${PROJECT}/go.mod "module example.com/shop\n")
file(WRITE ${PROJECT}/tools/sign/main.go "${program}\n")
# The project's own package in its root, which the program must leave alone.
file(WRITE ${PROJECT}/shop.go "package shop\n")
file(WRITE ${PROJECT}/release.tar.gz "a release to sign\n")
set(RUN_DIRECTORY ${PROJECT})
tool_command(pairforge ${PAIRFORGE})
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=GOPATH GOMOD=${PROJECT}/go.mod
                        ${pairforge} api
                RESULT_VARIABLE rc ERROR_VARIABLE log)
if(NOT rc EQUAL 0 OR NOT EXISTS ${PROJECT}/static/keystore/api.public.key)
  message(FATAL_ERROR "pairforge api: status ${rc}, no key pair: ${log}")
endif()

# Go's caches in the test's own tree; no toolchain or module download.
run(COMMAND ${CMAKE_COMMAND} -E env GOCACHE=${PROJECT}/.gocache GOPATH=${PROJECT}/.gopath
            GOTOOLCHAIN=local GOPROXY=off GOFLAGS= GO111MODULE=on
            ${GO} run ./tools/sign release.tar.gz
    OUT said ERR said)
expect_match("go run ./tools/sign release.tar.gz" "${said}" "Verified OK\n$")
run(COMMAND ${CMAKE_COMMAND} -E env GOCACHE=${PROJECT}/.gocache GOPATH=${PROJECT}/.gopath
            GOTOOLCHAIN=local GOPROXY=off GOFLAGS= GO111MODULE=on ${GO} build ./...)
run(COMMAND ${OPENSSL} dgst -sha256 -verify static/keystore/api.public.key
            -signature release.tar.gz.sig release.tar.gz OUT verified)
expect_equal("openssl dgst -verify on Go's signature" "${verified}" "Verified OK\n")
run(COMMAND ${OPENSSL} dgst -sha256 -sign static/keystore/api.private.key -out openssl.sig
            release.tar.gz)
file(SHA256 ${PROJECT}/release.tar.gz.sig fromGo)
file(SHA256 ${PROJECT}/openssl.sig fromOpenssl)
expect_equal("Go's signature against openssl's" "${fromGo}" "${fromOpenssl}")

# Go's other parsers refuse the files with the errors that the table of doc/readers.md quotes.
file(COPY ${GO_REFUSALS} DESTINATION ${PROJECT}/refusals)
file(WRITE ${PROJECT}/refusals/go.mod "module example.com/refusals\n")
run(COMMAND ${CMAKE_COMMAND} -E env GOCACHE=${PROJECT}/.gocache GOPATH=${PROJECT}/.gopath
            GOTOOLCHAIN=local GOPROXY=off GOFLAGS= GO111MODULE=on
            ${GO} run go_refusals.go ../static/keystore/api.public.key ../static/keystore/api.private.key
    IN ${PROJECT}/refusals OUT refused)
expect_match("x509.ParsePKCS1PublicKey on api.public.key" "${refused}"
             "ParsePKCS1PublicKey: x509: failed to parse public key \\(use ParsePKIXPublicKey instead for this key format\\)\n")
expect_match("x509.ParsePKCS8PrivateKey on api.private.key" "${refused}"
             "ParsePKCS8PrivateKey: x509: failed to parse private key \\(use ParsePKCS1PrivateKey instead for this key format\\)\n")

# The README's go:generate line, in a package one directory below the project's root, and the
# script it runs (tools/signing-keys), both as the README gives them.
file(READ ${README} readme)
string(REPLACE ";" "<semicolon>" readme "${readme}")
string(REGEX MATCH "\n```go\n(//go:generate [^\n]*)\n```" line "${readme}")
set(directive "${CMAKE_MATCH_1}")
string(REGEX MATCH "\n```sh\n(#!/bin/sh\n# tools/signing-keys [^`]*)```" block "${readme}")
set(script "${CMAKE_MATCH_1}")
string(REPLACE "<semicolon>" ";" script "${script}")
if(directive STREQUAL "" OR script STREQUAL "")
  message(FATAL_ERROR "no go:generate line, or no tools/signing-keys script, in ${README}")
endif()
set(generating ${PROJECT}-generate)
file(REMOVE_RECURSE ${generating})
file(WRITE ${generating}/go.mod "module example.com/shop\n")
file(WRITE ${generating}/gen/gen.go "package gen\n\n${directive}\n")
file(WRITE ${generating}/tools/signing-keys "${script}")
file(MAKE_DIRECTORY ${generating}/bin)
file(COPY_FILE ${PAIRFORGE} ${generating}/bin/pairforge)
file(CHMOD ${generating}/bin/pairforge FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# The script runs bin/pairforge by name.
startable_by_name(${generating}/bin/pairforge ${generating}-pairforge.emulated)
set(store ${generating}/static/keystore)
set(goGenerate ${CMAKE_COMMAND} -E env --unset=GOMOD HOME=${generating}/home
               GOCACHE=${PROJECT}/.gocache GOPATH=${PROJECT}/.gopath GOTOOLCHAIN=local GOPROXY=off
               GOFLAGS= GO111MODULE=on ${GO} generate ./...)
run(COMMAND ${goGenerate} IN ${generating} OUT said ERR said)
expect_match("go generate ./..." "${said}" "密钥生成成功，请查看 ${store}/api\\.\\*\\*\\*\\.key")
file(SHA256 ${store}/api.private.key first)
run(COMMAND ${goGenerate} IN ${generating} OUT said ERR said)
expect_equal("go generate ./... a second time" "${said}" "")
file(SHA256 ${store}/api.private.key again)
expect_equal("the private key after go generate a second time" "${again}" "${first}")
