# FindGcrypt: libgcrypt and the libgpg-error that it needs.
#
# Defines the imported target Gcrypt::Gcrypt and sets Gcrypt_FOUND and Gcrypt_VERSION (read from
# gcrypt.h). Static archives are taken first where they exist, so that a Windows exe needs no
# DLL beside it; there libgpg-error needs Winsock as well.

find_path(Gcrypt_INCLUDE_DIR gcrypt.h)
find_library(Gcrypt_LIBRARY NAMES libgcrypt.a gcrypt)
find_library(Gcrypt_GPG_ERROR_LIBRARY NAMES libgpg-error.a gpg-error)

if(Gcrypt_INCLUDE_DIR AND EXISTS ${Gcrypt_INCLUDE_DIR}/gcrypt.h)
  file(STRINGS ${Gcrypt_INCLUDE_DIR}/gcrypt.h version_line REGEX "^#define GCRYPT_VERSION \"")
  string(REGEX REPLACE "^.*\"([^\"]*)\".*$" "\\1" Gcrypt_VERSION "${version_line}")
  unset(version_line)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Gcrypt
  REQUIRED_VARS Gcrypt_LIBRARY Gcrypt_GPG_ERROR_LIBRARY Gcrypt_INCLUDE_DIR
  VERSION_VAR Gcrypt_VERSION)
mark_as_advanced(Gcrypt_INCLUDE_DIR Gcrypt_LIBRARY Gcrypt_GPG_ERROR_LIBRARY)

if(Gcrypt_FOUND AND NOT TARGET Gcrypt::Gcrypt)
  add_library(Gcrypt::GpgError UNKNOWN IMPORTED)
  set_target_properties(Gcrypt::GpgError PROPERTIES IMPORTED_LOCATION ${Gcrypt_GPG_ERROR_LIBRARY})
  if(WIN32)
    set_target_properties(Gcrypt::GpgError PROPERTIES INTERFACE_LINK_LIBRARIES ws2_32)
  endif()
  add_library(Gcrypt::Gcrypt UNKNOWN IMPORTED)
  set_target_properties(Gcrypt::Gcrypt PROPERTIES
    IMPORTED_LOCATION ${Gcrypt_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${Gcrypt_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES Gcrypt::GpgError)
endif()
