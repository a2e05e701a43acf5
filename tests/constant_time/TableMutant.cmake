# cmake -DIN=<encoding.cpp> -DOUT=<mutant.cpp> -P TableMutant.cmake
#
# Writes the encoder with the base64 digits looked up in the alphabet again, by the sextet, as
# they once were: the mutant that the constant-time test expects memcheck to catch. Fails when
# the encoder has no Base64Digit of the expected form, so that the mutant can never silently be
# the encoder itself.
file(READ "${IN}" source)
set(signature "constexpr char Base64Digit\\(std::uint32_t x\\) {")
string(REGEX REPLACE "(${signature})[^}]*}"
       "\\1\n  return \"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/\"[x];\n}"
       mutant "${source}")
if(mutant STREQUAL source)
  message(FATAL_ERROR "${IN}: no 'constexpr char Base64Digit(std::uint32_t x) { ... }' whose "
                      "body holds no brace: the table-lookup mutant can't be made")
endif()
file(WRITE "${OUT}" "// Generated from ${IN} by TableMutant.cmake: a test mutant, never the tool.\n"
                    "${mutant}")
