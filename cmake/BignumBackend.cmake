# The big-number library behind signature/bignum.h, chosen by PAIRFORGE_BIGNUM and found here
# and nowhere else: OpenSSL's libcrypto where it is found, libgcrypt otherwise; a library named
# on the command line is required.
#
# Sets PAIRFORGE_BIGNUM_SOURCES, the adapter source in signature/, PAIRFORGE_BIGNUM_LIBS, the
# library it links, and PAIRFORGE_BIGNUM_BUILD, the library and version that the exe names.
if(NOT DEFINED CACHE{PAIRFORGE_BIGNUM})
  find_package(OpenSSL 3.0 QUIET COMPONENTS Crypto)
  set(PAIRFORGE_BIGNUM_DEFAULT gcrypt)
  if(OpenSSL_FOUND)
    set(PAIRFORGE_BIGNUM_DEFAULT openssl)
  endif()
endif()
set(PAIRFORGE_BIGNUM "${PAIRFORGE_BIGNUM_DEFAULT}" CACHE STRING
    "Big-number back end for key generation (openssl or gcrypt)")
set_property(CACHE PAIRFORGE_BIGNUM PROPERTY STRINGS openssl gcrypt)

if(PAIRFORGE_BIGNUM STREQUAL "openssl")
  # The Windows presets take the static libcrypto that scripts/mingw-openssl builds.
  find_package(OpenSSL 3.0 COMPONENTS Crypto)
  if(NOT OpenSSL_FOUND)
    message(FATAL_ERROR "OpenSSL 3 libcrypto not found (OPENSSL_ROOT_DIR: '${OPENSSL_ROOT_DIR}'); "
                        "scripts/install-deps installs it, and builds it for the Windows presets")
  endif()
  set(PAIRFORGE_BIGNUM_SOURCES bignum_openssl.cpp)
  set(PAIRFORGE_BIGNUM_LIBS OpenSSL::Crypto)
  # The Debian version that scripts/mingw-openssl built, from its record beside the build (the
  # Windows presets read it through the link `current`, which the script may move), else the
  # upstream version in the headers.
  cmake_path(GET OPENSSL_INCLUDE_DIR PARENT_PATH openssl_prefix)
  if(EXISTS ${openssl_prefix}/built-from)
    file(STRINGS ${openssl_prefix}/built-from PAIRFORGE_BIGNUM_BUILD LIMIT_COUNT 1)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${openssl_prefix}/built-from)
  else()
    set(PAIRFORGE_BIGNUM_BUILD ${OPENSSL_VERSION})
  endif()
  set(PAIRFORGE_BIGNUM_BUILD "OpenSSL ${PAIRFORGE_BIGNUM_BUILD}")
elseif(PAIRFORGE_BIGNUM STREQUAL "gcrypt")
  find_package(Gcrypt 1.8 REQUIRED)
  set(PAIRFORGE_BIGNUM_SOURCES bignum_gcrypt.cpp)
  set(PAIRFORGE_BIGNUM_LIBS Gcrypt::Gcrypt)
  set(PAIRFORGE_BIGNUM_BUILD "libgcrypt ${Gcrypt_VERSION}")
else()
  message(FATAL_ERROR "PAIRFORGE_BIGNUM: unknown back end '${PAIRFORGE_BIGNUM}' (known: openssl, gcrypt)")
endif()
