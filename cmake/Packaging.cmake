# What `cpack` makes of the install rules: a .deb on Linux, a .zip on Windows.
#
# The README, the licence and the Debian files go into the packages only, through a component
# that a plain `cmake --install` leaves out: installed into a project, they would land beside
# (or over) the project's own README.
set(PAIRFORGE_PACKAGE_MAINTAINER "pairforge maintainers <pairforge@example.org>" CACHE STRING
    "Maintainer named in the Debian package, as \"Name <address>\"")

set(CPACK_PACKAGE_NAME pairforge)
set(CPACK_PACKAGE_VENDOR "the pairforge authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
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
set(CPACK_PAIRFORGE_SOURCE_DATE_EPOCH "${PAIRFORGE_SOURCE_DATE_EPOCH}")
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};package-docs;/")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # The cross build's release link strips the exe already (-s) and leaves its PE header without
  # a time stamp; a second strip by CPack would write SOURCE_DATE_EPOCH into that header.
  if(CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_EXE_LINKER_FLAGS_RELEASE MATCHES "(^| )-s( |$)")
    set(CPACK_STRIP_FILES OFF)
  endif()
  # CPack names MSVC's 64-bit builds only; say it for MinGW's too.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION . COMPONENT package-docs EXCLUDE_FROM_ALL)
  # The short manual in Windows' own terms, beside the full README: CRLF line ends for Notepad,
  # and the version in its file names.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README-Windows.txt.in
                 ${PROJECT_BINARY_DIR}/README-Windows.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README-Windows.txt
          DESTINATION . COMPONENT package-docs EXCLUDE_FROM_ALL)
  # OpenSSL's libcrypto is linked into the exe; its licence goes with it (scripts/mingw-openssl
  # puts it beside the include directory).
  if(PAIRFORGE_BIGNUM STREQUAL "openssl")
    cmake_path(GET OPENSSL_INCLUDE_DIR PARENT_PATH openssl_prefix)
    install(FILES ${openssl_prefix}/LICENSE.txt DESTINATION . RENAME LICENSE.OpenSSL.txt
            COMPONENT package-docs EXCLUDE_FROM_ALL)
  endif()
  # What the exe was built with, for a reader who has no Windows at hand to open its Properties.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/BUILDINFO.in ${PROJECT_BINARY_DIR}/BUILDINFO @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/BUILDINFO DESTINATION . COMPONENT package-docs EXCLUDE_FROM_ALL)
  # SHA256SUMS of every other file in the zip, installed last, for `sha256sum -c SHA256SUMS`.
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/WriteSha256Sums.cmake
          COMPONENT package-sums EXCLUDE_FROM_ALL)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};package-sums;/")
  # The zip's own sum beside it, pairforge-<version>-win64.zip.sha256, for `sha256sum -c`: the
  # sums inside catch only a damaged download, not a changed one.
  set(CPACK_PACKAGE_CHECKSUM SHA256)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PAIRFORGE_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # dpkg-shlibdeps reads the binary's needs: libc, libstdc++ and OpenSSL's libcrypto (libssl3).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # A cross build's package is for its target, by Debian's name for it. Its libraries are the
  # sysroot's, whose packages' symbols files scripts/cross-sysroot leaves where dpkg-shlibdeps
  # reads those of a package being built (DEBIAN/ at the root of its tree); it reads them for
  # the target's architecture.
  if(CMAKE_CROSSCOMPILING)
    set(debian_architectures aarch64 arm64 s390x s390x x86_64 amd64)
    list(FIND debian_architectures ${CMAKE_SYSTEM_PROCESSOR} at)
    if(at EQUAL -1)
      message(FATAL_ERROR "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    math(EXPR at "${at} + 1")
    list(GET debian_architectures ${at} CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    set(CPACK_PAIRFORGE_DEB_HOST_ARCH ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
        ${CMAKE_SYSROOT}/lib/${PAIRFORGE_CROSS_TRIPLE} ${CMAKE_SYSROOT}/usr/lib/${PAIRFORGE_CROSS_TRIPLE})
  endif()

  # Debian's documentation files: a changelog dated by SOURCE_DATE_EPOCH, a machine-readable
  # copyright file made from LICENSE, and the README, compressed as Policy asks.
  # (string(TIMESTAMP) takes SOURCE_DATE_EPOCH for the time when it is set.)
  string(TIMESTAMP PAIRFORGE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_lines)
  set(PAIRFORGE_COPYRIGHT "")
  set(PAIRFORGE_LICENSE_TEXT "")
  set(in_text FALSE)
  foreach(line IN LISTS license_lines)
    if(line MATCHES "^Copyright \\(c\\) (.*)$")
      set(PAIRFORGE_COPYRIGHT "${CMAKE_MATCH_1}")
      set(in_text TRUE)
    elseif(in_text)
      if(line STREQUAL "")
        set(line ".")
      endif()
      string(APPEND PAIRFORGE_LICENSE_TEXT " ${line}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "^ \\.\n" "" PAIRFORGE_LICENSE_TEXT "${PAIRFORGE_LICENSE_TEXT}")
  string(REGEX REPLACE "\n$" "" PAIRFORGE_LICENSE_TEXT "${PAIRFORGE_LICENSE_TEXT}")
  set(debian_dir ${PROJECT_BINARY_DIR}/debian)
  configure_file(packaging/debian/changelog.in ${debian_dir}/changelog @ONLY)
  configure_file(packaging/debian/copyright.in ${debian_dir}/copyright @ONLY)
  configure_file(README.md ${debian_dir}/README.md COPYONLY)
  find_program(GZIP_PROGRAM gzip REQUIRED)
  foreach(doc changelog README.md)
    # -n leaves the name and time out of the header, so that the same file compresses the same.
    add_custom_command(OUTPUT ${debian_dir}/${doc}.gz
                       COMMAND ${GZIP_PROGRAM} -9 -n -c ${doc} > ${doc}.gz
                       WORKING_DIRECTORY ${debian_dir}
                       DEPENDS ${debian_dir}/${doc}
                       VERBATIM)
    list(APPEND debian_docs ${debian_dir}/${doc}.gz)
  endforeach()
  add_custom_target(package-docs ALL DEPENDS ${debian_docs})
  install(FILES ${debian_docs} ${debian_dir}/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT package-docs EXCLUDE_FROM_ALL)
endif()

include(CPack)
