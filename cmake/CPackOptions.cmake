# Read by cpack before it makes each package.

# The packages' time stamps (and the zip's and the .deb's file times) from the configure step's
# SOURCE_DATE_EPOCH, unless cpack's own environment sets one.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT CPACK_PAIRFORGE_SOURCE_DATE_EPOCH STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_PAIRFORGE_SOURCE_DATE_EPOCH})
endif()

if(CPACK_GENERATOR STREQUAL "DEB")
  # A cross build's package: dpkg-shlibdeps reads the libraries' symbols files for its target.
  if(CPACK_PAIRFORGE_DEB_HOST_ARCH)
    set(ENV{DEB_HOST_ARCH} ${CPACK_PAIRFORGE_DEB_HOST_ARCH})
  endif()
  # Without dpkg-shlibdeps CPack would quietly make a package that depends on nothing.
  find_program(PAIRFORGE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT PAIRFORGE_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found; it works out the package's dependencies "
                        "(scripts/install-deps package installs it)")
  endif()
endif()
