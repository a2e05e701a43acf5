# The README's reader recipes on a freshly made key pair. For each reader: the files as written
# are refused with the error the README quotes, and what the recipe makes is read, with the same
# modulus as the private key (by openssl, and by the reader itself where it is installed).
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
set(RUN_DIRECTORY ${store})
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=GOPATH GOMOD=${PROJECT}/go.mod
                        ${PAIRFORGE} api
                RESULT_VARIABLE rc ERROR_VARIABLE log)
if(NOT rc EQUAL 0 OR NOT EXISTS ${store}/api.public.key)
  message(FATAL_ERROR "pairforge api: status ${rc}, no key pair: ${log}")
endif()
modulus(want -in api.private.key)

# OpenSSL 3 and ssh-keygen take both files as written.
modulus(got -pubin -in api.public.key)
expect_equal("openssl's modulus of api.public.key" "${got}" "${want}")
run(COMMAND ${SSH_KEYGEN} -y -f api.private.key OUT fromPrivate)
expect_match("ssh-keygen -y -f api.private.key" "${fromPrivate}" "^ssh-rsa AAAA")

# Recipe: the public key under the label PUBLIC KEY, for readers that go by the label.
run(COMMAND ${CERTTOOL} --pubkey-info --infile api.public.key
    EXPECT_FAILURE OUT refused ERR refused)
expect_match("certtool on api.public.key" "${refused}" "Base64 unexpected header error\\.")
run(COMMAND ${OPENSSL} pkey -pubin -in api.public.key -out api.pub.pem)
file(READ ${store}/api.pub.pem pem)
expect_match("api.pub.pem" "${pem}" "^-----BEGIN PUBLIC KEY-----\n")
modulus(got -pubin -in api.pub.pem)
expect_equal("openssl's modulus of api.pub.pem" "${got}" "${want}")
run(COMMAND ${CERTTOOL} --pubkey-info --infile api.pub.pem OUT info)
expect_match("certtool --pubkey-info on api.pub.pem" "${info}" "Public Key Algorithm: RSA")
expect_match("certtool --pubkey-info on api.pub.pem" "${info}" "\\(2048 bits\\)")

# Recipe: the private key as PKCS #8, in PEM and in DER (Java reads DER only).
run(COMMAND ${OPENSSL} pkcs8 -topk8 -nocrypt -in api.private.key -out api.pk8.pem)
run(COMMAND ${OPENSSL} pkcs8 -topk8 -nocrypt -in api.private.key -outform DER -out api.pk8.der)
file(READ ${store}/api.pk8.pem pem)
expect_match("api.pk8.pem" "${pem}" "^-----BEGIN PRIVATE KEY-----\n")
modulus(got -in api.pk8.pem)
expect_equal("openssl's modulus of api.pk8.pem" "${got}" "${want}")
modulus(got -inform DER -in api.pk8.der)
expect_equal("openssl's modulus of api.pk8.der" "${got}" "${want}")
# The public key in DER, for Java's X509EncodedKeySpec.
run(COMMAND ${OPENSSL} pkey -pubin -in api.public.key -outform DER -out api.pub.der)
modulus(got -pubin -inform DER -in api.pub.der)
expect_equal("openssl's modulus of api.pub.der" "${got}" "${want}")

# Recipe: the public key as an OpenSSH key, the same key that ssh-keygen makes of the private one.
run(COMMAND ${SSH_KEYGEN} -l -f api.public.key EXPECT_FAILURE OUT refused ERR refused)
expect_match("ssh-keygen -l on api.public.key" "${refused}" "api.public.key is not a public key file\\.")
run(COMMAND ${SSH_KEYGEN} -i -m PKCS8 -f api.public.key OUT openssh)
file(WRITE ${store}/api.ssh.pub "${openssh}")
run(COMMAND ${SSH_KEYGEN} -l -f api.ssh.pub OUT fingerprint)
expect_match("ssh-keygen -l -f api.ssh.pub" "${fingerprint}" "^2048 SHA256:[^ ]+ .*\\(RSA\\)\n$")
string(REGEX REPLACE "^(ssh-rsa [^ \n]+).*$" "\\1" converted "${openssh}")
string(REGEX REPLACE "^(ssh-rsa [^ \n]+).*$" "\\1" fromPrivate "${fromPrivate}")
expect_equal("the converted OpenSSH key" "${converted}" "${fromPrivate}")

# Node's crypto: refuses the public key file as written, takes every converted file.
if(NODE)
  run(COMMAND ${NODE} ${NODE_READER} public api.public.key pem
      EXPECT_FAILURE OUT refused ERR refused)
  expect_match("node's createPublicKey on api.public.key" "${refused}" "ERR_OSSL_ASN1_WRONG_TAG")
  run(COMMAND ${NODE} ${NODE_READER} private api.private.key pem OUT nodeModulus)
  foreach(converted "public;api.pub.pem;pem" "public;api.pub.der;der;spki"
                    "private;api.pk8.pem;pem" "private;api.pk8.der;der;pkcs8")
    list(GET converted 1 file)
    run(COMMAND ${NODE} ${NODE_READER} ${converted} OUT got)
    expect_equal("node's modulus (JWK n) of ${file}" "${got}" "${nodeModulus}")
  endforeach()
endif()

# Java's key factories, on DER: refuse either key file as written (PEM) and the private key
# file's PKCS #1 data, take the converted PKCS #8 key and the public key's data.
if(JAVA)
  foreach(written "private;api.private.key" "public;api.public.key")
    list(GET written 1 file)
    run(COMMAND ${JAVA} ${JAVA_READER} ${written} EXPECT_FAILURE OUT refused ERR refused)
    expect_match("Java's KeySpec on ${file} as written" "${refused}" "invalid key format")
  endforeach()
  run(COMMAND ${OPENSSL} asn1parse -in api.private.key -noout -out api.private.der)
  run(COMMAND ${JAVA} ${JAVA_READER} private api.private.der
      EXPECT_FAILURE OUT refused ERR refused)
  expect_match("Java's PKCS8EncodedKeySpec on the private key" "${refused}"
               "algid parse error, not a sequence")
  foreach(converted "private;api.pk8.der" "public;api.pub.der")
    list(GET converted 1 file)
    run(COMMAND ${JAVA} ${JAVA_READER} ${converted} OUT got)
    expect_equal("Java's modulus of ${file}" "${got}" "${want}\n")
  endforeach()
endif()
