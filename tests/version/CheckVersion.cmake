# Reads the version back out of PROGRAM and compares it with VERSION (major.minor.patch); in an
# exe, also the big-number library it names, BIGNUM_BUILD.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ScriptTest.cmake)

# The hex digits of a text's bytes, lower case, as file(READ ... HEX) gives them; with UTF16,
# of its UTF-16LE form (ASCII only).
function(hex out text)
  cmake_parse_arguments(PARSE_ARGV 2 arg "UTF16" "" "")
  set(digits "")
  string(LENGTH "${text}" length)
  math(EXPR last "${length} - 1")
  foreach(i RANGE ${last})
    string(SUBSTRING "${text}" ${i} 1 c)
    string(HEX "${c}" h)
    string(APPEND digits "${h}")
    if(arg_UTF16)
      string(APPEND digits "00")
    endif()
  endforeach()
  set(${out} "${digits}" PARENT_SCOPE)
endfunction()

# A 16-bit number as little-endian hex.
function(hex16 out value)
  math(EXPR low "${value} % 256" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR high "${value} / 256" OUTPUT_FORMAT HEXADECIMAL)
  foreach(byte low high)
    string(REGEX REPLACE "^0x" "" ${byte} "${${byte}}")
    string(LENGTH "${${byte}}" n)
    if(n EQUAL 1)
      set(${byte} "0${${byte}}")
    endif()
  endforeach()
  set(${out} "${low}${high}" PARENT_SCOPE)
endfunction()

string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)

if(NOT WINDOWS)
  # An NT_VERSION note of owner "pairforge" whose description is the version text.
  run(COMMAND ${READELF} --notes ${PROGRAM} OUT notes)
  hex(digits "${VERSION}")
  string(REGEX REPLACE "(..)" "\\1 " spaced "${digits}00")
  string(STRIP "${spaced}" spaced)
  expect_match("readelf --notes ${PROGRAM}" "${notes}"
               "pairforge +0x[0-9a-f]+[ \t]+NT_VERSION \\(version\\)\n +description data: ${spaced} *\n")
  return()
endif()

# The resource directory holds a version resource (type 16) and a manifest (type 24).
run(COMMAND ${OBJDUMP} -p ${PROGRAM} OUT headers)
expect_match("objdump -p: resource types" "${headers}" "Entry: ID: 0x000010,")
expect_match("objdump -p: resource types" "${headers}" "Entry: ID: 0x000018,")

file(READ ${PROGRAM} bytes HEX)
# VS_FIXEDFILEINFO: its signature and structure version, then the file's and the product's
# version as major, minor, patch and 0, in the order Windows keeps the 16-bit halves.
hex16(majorHex ${major})
hex16(minorHex ${minor})
hex16(patchHex ${patch})
set(fixed "${minorHex}${majorHex}0000${patchHex}")
string(FIND "${bytes}" "bd04effe00000100${fixed}${fixed}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no VS_FIXEDFILEINFO with version ${VERSION},0 in ${PROGRAM}")
endif()
# The string table: each name in UTF-16 with its terminator, padding to 32 bits, its value.
foreach(entry "FileVersion=${VERSION}" "ProductVersion=${VERSION} (${BIGNUM_BUILD})"
              "Comments=Built with ${BIGNUM_BUILD}," "ProductName=pairforge"
              "OriginalFilename=pairforge.exe" "FileDescription=pairforge: "
              "LegalCopyright=Copyright ")
  string(REGEX REPLACE "=.*$" "" name "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" value "${entry}")
  hex(nameHex "${name}" UTF16)
  hex(valueHex "${value}" UTF16)
  if(NOT bytes MATCHES "${nameHex}0000(0000)?${valueHex}")
    message(FATAL_ERROR "the version resource has no ${name} starting \"${value}\"")
  endif()
endforeach()
# The manifest, as XML text.
file(STRINGS ${PROGRAM} manifest REGEX "supportedOS|longPathAware|assemblyIdentity")
list(JOIN manifest "\n" manifest)
expect_match("the manifest" "${manifest}" "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>")
expect_match("the manifest" "${manifest}" "<longPathAware [^>]*>true</longPathAware>")
expect_match("the manifest" "${manifest}" "name=\"pairforge\" version=\"${VERSION}.0\"")
