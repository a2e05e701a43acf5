# What `cpack` makes of the install rules: a .deb on Linux, a .zip on Windows.
#
# The README and the licence go into the packages only, through a component that a plain
# `cmake --install` leaves out: installed into a project, they would land beside (or over)
# the project's own README.
set(PAIRFORGE_PACKAGE_MAINTAINER "the pairforge authors" CACHE STRING
    "Maintainer named in the Debian package, as \"Name <address>\"")

set(CPACK_PACKAGE_NAME pairforge)
set(CPACK_PACKAGE_VENDOR "the pairforge authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make RSA signing key pairs in a project's key store")
# In lines that fit dpkg's 80 columns, as CPack passes them on unwrapped.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "pairforge finds the root directory of the source project that it belongs to"
       "(from GOPATH, GOMOD or the nearest go.mod above the program), generates a"
       "2048-bit RSA key pair and writes it as two PEM files, NAME.private.key and"
       "NAME.public.key, in the project's static/keystore/ directory. It reports"
       "the outcome in one log line on standard error.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackOptions.cmake)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};package-docs;/")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # CPack names MSVC's 64-bit builds only; say it for MinGW's too.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION . COMPONENT package-docs EXCLUDE_FROM_ALL)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PAIRFORGE_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # dpkg-shlibdeps reads the binary's needs: libc, libstdc++ and OpenSSL's libcrypto (libssl3).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT package-docs EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright
          COMPONENT package-docs EXCLUDE_FROM_ALL)
endif()

include(CPack)
