# Renders the manual page as man would, for a UTF-8 terminal and for LC_ALL=C (ASCII), and fails
# on any warning groff gives.
if(NOT GROFF)
  message(FATAL_ERROR "groff not found (scripts/install-deps test installs it)")
endif()
function(render device out)
  # -P-cbou: plain text, without the overstrikes that make bold and underlined text.
  execute_process(COMMAND ${GROFF} -man -T${device} -ww -P-cbou ${PAGE}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE page ERROR_VARIABLE warnings)
  if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff -man -T${device} -ww ${PAGE} (status ${rc}):\n${warnings}")
  endif()
  set(${out} "${page}" PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/ScriptTest.cmake)

render(utf8 utf8)
render(ascii ascii)
foreach(device utf8 ascii)
  # An empty rendering would pass the check above; the page's own name line must be there.
  expect_match("-T${device}" "${${device}}" "make an RSA signing key pair in a project")
  # The footer names the version.
  expect_match("-T${device}" "${${device}}" "\npairforge ${VERSION} +[0-9-]+ +PAIRFORGE\\(1\\)\n*$")
endforeach()
# The tool's messages exactly as it prints them, where the terminal can show them; named in
# English where it can't.
expect_match("-Tutf8" "${utf8}" "\n +密钥生成成功，请查看 project/static/keystore/keyname\\.\\*\\*\\*\\.key\n")
expect_match("-Tutf8" "${utf8}" "\n +需要一个参数\n")
expect_match("-Tascii" "${ascii}" "\n +<Chinese: keys generated, see> project/static/keystore/keyname\\.\\*\\*\\*\\.key\n")
expect_match("-Tascii" "${ascii}" "\n +<Chinese: one argument needed>\n")
