# SOURCE_DATE_EPOCH, the time that the packages carry in place of the build's clock, so that two
# builds of one commit give the same bytes: the environment's value when it is set, the date of
# the last commit otherwise. Outside a git checkout, and without git, it stays unset and the
# packages carry the time they were made.
#
# Sets PAIRFORGE_SOURCE_DATE_EPOCH (empty when unknown) and, for the rest of the configure
# step (string(TIMESTAMP) reads it), the environment variable.
set(PAIRFORGE_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(PAIRFORGE_SOURCE_DATE_EPOCH STREQUAL "")
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE PAIRFORGE_SOURCE_DATE_EPOCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(PAIRFORGE_SOURCE_DATE_EPOCH "")
    endif()
    # A new commit configures again, for the new date.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE git_dir
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND EXISTS ${git_dir}/logs/HEAD)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/logs/HEAD)
    endif()
    unset(git_dir)
    unset(rc)
  endif()
endif()
if(NOT PAIRFORGE_SOURCE_DATE_EPOCH STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} ${PAIRFORGE_SOURCE_DATE_EPOCH})
endif()
