# Read by cpack before it makes each package.
if(CPACK_GENERATOR STREQUAL "DEB")
  # Without dpkg-shlibdeps CPack would quietly make a package that depends on nothing.
  find_program(PAIRFORGE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT PAIRFORGE_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found; it works out the package's dependencies "
                        "(scripts/install-deps installs it)")
  endif()
endif()
