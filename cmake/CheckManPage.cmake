# Renders the manual page as man would and fails on any warning groff gives.
if(NOT GROFF)
  message(FATAL_ERROR "groff not found (scripts/install-deps installs it)")
endif()
execute_process(COMMAND ${GROFF} -man -Tutf8 -ww ${PAGE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE page ERROR_VARIABLE warnings)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff -man -Tutf8 -ww ${PAGE} (status ${rc}):\n${warnings}")
endif()
# An empty rendering would pass the check above; the page's own name line must be there.
if(NOT page MATCHES "make an RSA signing key pair in a project")
  message(FATAL_ERROR "the rendered page has no NAME line:\n${page}")
endif()
