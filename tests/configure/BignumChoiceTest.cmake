# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<dir> -DGENERATOR=<generator> -DCXX=<compiler>
#       -P BignumChoiceTest.cmake
#
# Configures the tree as if OpenSSL were not installed: the default library is refused, saying
# how to ask for libgcrypt and what that costs; libgcrypt asked for by name configures, the tool
# alone, since the tests read the keys with OpenSSL and say so.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ScriptTest.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# configure(<name> <output var> <arguments>...), failing unless EXPECT_FAILURE is among them.
function(configure name var)
  cmake_parse_arguments(PARSE_ARGV 2 arg "EXPECT_FAILURE" "" "")
  set(failure "")
  if(arg_EXPECT_FAILURE)
    set(failure EXPECT_FAILURE)
  endif()
  run(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/${name}" -G "${GENERATOR}"
              -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=TRUE
              ${arg_UNPARSED_ARGUMENTS}
      OUT said ERR said IN "${WORK_DIR}" ${failure})
  # CMake wraps its messages: judge them with every run of spaces and line feeds as one space.
  string(REGEX REPLACE "[ \n]+" " " said "${said}")
  set(${var} "${said}" PARENT_SCOPE)
endfunction()

configure(default said EXPECT_FAILURE)
string(CONCAT refusal "OpenSSL 3 libcrypto not found.*-DPAIRFORGE_BIGNUM=gcrypt builds on libgcrypt "
                     "instead, whose exponentiation runs in variable time on the secret primes")
expect_match("the default without OpenSSL" "${said}" "${refusal}")

configure(gcrypt said -DPAIRFORGE_BIGNUM=gcrypt -DPAIRFORGE_TESTS=OFF)
expect_match("libgcrypt asked for" "${said}" "Big numbers: libgcrypt, asked for by PAIRFORGE_BIGNUM")
file(STRINGS "${WORK_DIR}/gcrypt/CMakeCache.txt" chosen REGEX "^PAIRFORGE_BIGNUM:")
expect_equal("the library in the cache" "${chosen}" "PAIRFORGE_BIGNUM:STRING=gcrypt")

configure(gcrypt-tests said -DPAIRFORGE_BIGNUM=gcrypt EXPECT_FAILURE)
string(CONCAT refusal "The tests read the keys with OpenSSL 3 libcrypto, which is not found.*"
                     "-DPAIRFORGE_TESTS=OFF builds without the tests")
expect_match("libgcrypt with the tests" "${said}" "${refusal}")
