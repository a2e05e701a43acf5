# The end-to-end suite, the readers and the install test of a host build may run the tool of a
# Linux cross build, under the emulator that build runs its tests with: PAIRFORGE_EMULATED_BUILD
# names that build's tree (the arm64-e2e preset names the arm64 preset's). A Linux cross build
# with tests writes emulated-tool.cmake there for it: its tool, the tool's test copy, qemu and
# the sysroot.
#
# Sets, for the tests that run the tool: PAIRFORGE_TOOL and PAIRFORGE_TOOL_TEST_COPY (empty: this
# build's own), PAIRFORGE_TOOL_QEMU and PAIRFORGE_TOOL_SYSROOT (empty: run natively),
# PAIRFORGE_TOOL_COMMAND (how a test runs the tool, a list), PAIRFORGE_TOOL_BUILD (the build tree
# that installs it) and PAIRFORGE_TOOL_LABELS (the labels of those tests).
set(PAIRFORGE_EMULATED_BUILD "" CACHE PATH
    "A Linux cross build whose tool the end-to-end tests run under its emulator")

set(PAIRFORGE_TOOL "")
set(PAIRFORGE_TOOL_TEST_COPY "")
set(PAIRFORGE_TOOL_QEMU "")
set(PAIRFORGE_TOOL_SYSROOT "")
set(PAIRFORGE_TOOL_BUILD ${PROJECT_BINARY_DIR})
set(PAIRFORGE_TOOL_LABELS "")

if(CMAKE_CROSSCOMPILING AND NOT WIN32)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/emulated-tool.cmake CONTENT
"# Written by the configure step of ${PROJECT_BINARY_DIR} (cmake/EmulatedTool.cmake).
set(PAIRFORGE_EMULATED_PROCESSOR ${CMAKE_SYSTEM_PROCESSOR})
set(PAIRFORGE_TOOL [==[$<TARGET_FILE:pairforge>]==])
set(PAIRFORGE_TOOL_TEST_COPY [==[$<TARGET_FILE:pairforge_test_copy>]==])
set(PAIRFORGE_TOOL_QEMU [==[${PAIRFORGE_QEMU}]==])
set(PAIRFORGE_TOOL_SYSROOT [==[${PAIRFORGE_SYSROOT}]==])
")
elseif(PAIRFORGE_EMULATED_BUILD)
  set(written ${PAIRFORGE_EMULATED_BUILD}/emulated-tool.cmake)
  if(NOT EXISTS ${written})
    message(FATAL_ERROR "No ${written}: configure and build the Linux cross build in "
                        "${PAIRFORGE_EMULATED_BUILD} first (cmake --workflow --preset arm64)")
  endif()
  include(${written})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${written})
  set(PAIRFORGE_TOOL_BUILD ${PAIRFORGE_EMULATED_BUILD})
  set(PAIRFORGE_TOOL_LABELS emulated)
  message(STATUS "End-to-end tests: ${PAIRFORGE_TOOL} (${PAIRFORGE_EMULATED_PROCESSOR}) under "
                 "${PAIRFORGE_TOOL_QEMU}")
endif()
