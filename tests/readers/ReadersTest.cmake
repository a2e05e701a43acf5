# The reader recipes of doc/readers.md on a freshly made key pair, run as it gives them: from the
# project's root, writing their copies to keys/ and never into the key store. For each reader:
# the files as written are refused with the error it quotes, and what the recipe makes
# is read, with the same modulus as the private key (by openssl, and by the reader itself where
# it is installed).
foreach(tool OPENSSL SSH_KEYGEN CERTTOOL)
  if(NOT ${tool})
    message(FATAL_ERROR "${tool} not found (scripts/install-deps test installs it)")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ScriptTest.cmake)

# The modulus of a key file as openssl reads it (`openssl rsa -modulus`), in upper-case hex.
function(modulus out)
  run(COMMAND ${OPENSSL} rsa ${ARGN} -noout -modulus OUT text)
  string(REGEX REPLACE "^Modulus=([0-9A-F]+)\n$" "\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${PROJECT})
file(WRITE ${PROJECT}/go.mod "module example.com/shop\n")
set(store ${PROJECT}/static/keystore)
set(keys ${PROJECT}/keys)
set(RUN_DIRECTORY ${PROJECT})
tool_command(pairforge ${PAIRFORGE})
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=GOPATH GOMOD=${PROJECT}/go.mod
                        ${pairforge} api
                RESULT_VARIABLE rc ERROR_VARIABLE log)
if(NOT rc EQUAL 0 OR NOT EXISTS ${store}/api.public.key)
  message(FATAL_ERROR "pairforge api: status ${rc}, no key pair: ${log}")
endif()
modulus(want -in static/keystore/api.private.key)
run(COMMAND mkdir -p -m 700 keys)

# OpenSSL 3 and ssh-keygen take both files as written.
modulus(got -pubin -in static/keystore/api.public.key)
expect_equal("openssl's modulus of api.public.key" "${got}" "${want}")
run(COMMAND ${SSH_KEYGEN} -y -f static/keystore/api.private.key OUT fromPrivate)
expect_match("ssh-keygen -y -f api.private.key" "${fromPrivate}" "^ssh-rsa AAAA")

# Recipe: the public key under the label PUBLIC KEY, for readers that go by the label.
run(COMMAND ${CERTTOOL} --pubkey-info --infile static/keystore/api.public.key
    EXPECT_FAILURE OUT refused ERR refused)
expect_match("certtool on api.public.key" "${refused}" "Base64 unexpected header error\\.")
run(COMMAND ${OPENSSL} pkey -pubin -in static/keystore/api.public.key -out keys/api.pub.pem)
file(READ ${keys}/api.pub.pem pem)
expect_match("api.pub.pem" "${pem}" "^-----BEGIN PUBLIC KEY-----\n")
modulus(got -pubin -in keys/api.pub.pem)
expect_equal("openssl's modulus of api.pub.pem" "${got}" "${want}")
run(COMMAND ${CERTTOOL} --pubkey-info --infile keys/api.pub.pem OUT info)
expect_match("certtool --pubkey-info on api.pub.pem" "${info}" "Public Key Algorithm: RSA")
expect_match("certtool --pubkey-info on api.pub.pem" "${info}" "\\(2048 bits\\)")

# Recipe: the private key as PKCS #8, in PEM and in DER (Java reads DER only).
# Under umask 077, as the README says, so that the copies are the owner's alone.
foreach(copy "PEM;keys/api.pk8.pem" "DER;keys/api.pk8.der")
  list(GET copy 0 format)
  list(GET copy 1 file)
  run(COMMAND sh -c "umask 077 && ${OPENSSL} pkcs8 -topk8 -nocrypt -in static/keystore/api.private.key -outform ${format} -out ${file}")
  run(COMMAND stat -c %a ${file} OUT mode)
  expect_equal("the mode of ${file}" "${mode}" "600\n")
endforeach()
file(READ ${keys}/api.pk8.pem pem)
expect_match("api.pk8.pem" "${pem}" "^-----BEGIN PRIVATE KEY-----\n")
modulus(got -in keys/api.pk8.pem)
expect_equal("openssl's modulus of api.pk8.pem" "${got}" "${want}")
modulus(got -inform DER -in keys/api.pk8.der)
expect_equal("openssl's modulus of api.pk8.der" "${got}" "${want}")
# The public key in DER, for Java's X509EncodedKeySpec.
run(COMMAND ${OPENSSL} pkey -pubin -in static/keystore/api.public.key -outform DER -out keys/api.pub.der)
modulus(got -pubin -inform DER -in keys/api.pub.der)
expect_equal("openssl's modulus of api.pub.der" "${got}" "${want}")

# Recipe: the public key as an OpenSSH key, the same key that ssh-keygen makes of the private one.
run(COMMAND ${SSH_KEYGEN} -l -f static/keystore/api.public.key EXPECT_FAILURE OUT refused ERR refused)
expect_match("ssh-keygen -l on api.public.key" "${refused}" "api.public.key is not a public key file\\.")
run(COMMAND ${SSH_KEYGEN} -i -m PKCS8 -f static/keystore/api.public.key OUT openssh)
file(WRITE ${keys}/api.ssh.pub "${openssh}")
run(COMMAND ${SSH_KEYGEN} -l -f keys/api.ssh.pub OUT fingerprint)
expect_match("ssh-keygen -l -f api.ssh.pub" "${fingerprint}" "^2048 SHA256:[^ ]+ .*\\(RSA\\)\n$")
string(REGEX REPLACE "^(ssh-rsa [^ \n]+).*$" "\\1" converted "${openssh}")
string(REGEX REPLACE "^(ssh-rsa [^ \n]+).*$" "\\1" fromPrivate "${fromPrivate}")
expect_equal("the converted OpenSSH key" "${converted}" "${fromPrivate}")

# Node's crypto: refuses the public key file as written, takes every converted file.
if(NODE)
  run(COMMAND ${NODE} ${NODE_READER} public static/keystore/api.public.key pem
      EXPECT_FAILURE OUT refused ERR refused)
  expect_match("node's createPublicKey on api.public.key" "${refused}" "ERR_OSSL_ASN1_WRONG_TAG")
  run(COMMAND ${NODE} ${NODE_READER} private static/keystore/api.private.key pem OUT nodeModulus)
  foreach(converted "public;keys/api.pub.pem;pem" "public;keys/api.pub.der;der;spki"
                    "private;keys/api.pk8.pem;pem" "private;keys/api.pk8.der;der;pkcs8")
    list(GET converted 1 file)
    run(COMMAND ${NODE} ${NODE_READER} ${converted} OUT got)
    expect_equal("node's modulus (JWK n) of ${file}" "${got}" "${nodeModulus}")
  endforeach()
endif()

# Java's key factories, on DER: refuse either key file as written (PEM) and the private key
# file's PKCS #1 data, take the converted PKCS #8 key and the public key's data.
if(JAVA)
  foreach(written "private;static/keystore/api.private.key" "public;static/keystore/api.public.key")
    list(GET written 1 file)
    run(COMMAND ${JAVA} ${JAVA_READER} ${written} EXPECT_FAILURE OUT refused ERR refused)
    expect_match("Java's KeySpec on ${file} as written" "${refused}" "invalid key format")
  endforeach()
  run(COMMAND ${OPENSSL} asn1parse -in static/keystore/api.private.key -noout -out keys/api.private.der)
  run(COMMAND ${JAVA} ${JAVA_READER} private keys/api.private.der
      EXPECT_FAILURE OUT refused ERR refused)
  expect_match("Java's PKCS8EncodedKeySpec on the private key" "${refused}"
               "algid parse error, not a sequence")
  foreach(converted "private;keys/api.pk8.der" "public;keys/api.pub.der")
    list(GET converted 1 file)
    run(COMMAND ${JAVA} ${JAVA_READER} ${converted} OUT got)
    expect_equal("Java's modulus of ${file}" "${got}" "${want}\n")
  endforeach()
endif()

# The recipes wrote nothing into the key store, which holds the pair alone.
file(GLOB inStore LIST_DIRECTORIES true RELATIVE ${store} ${store}/* ${store}/.*)
list(SORT inStore)
expect_equal("the key store after the recipes" "${inStore}" "api.private.key;api.public.key")
