# The rows of path rules, pure text that every host builds: the platform library takes them,
# and so do the fuzzers, which build nothing else. A row of one more host is added here.
set(PAIRFORGE_PATH_ROWS ${CMAKE_CURRENT_LIST_DIR}/posix.cpp ${CMAKE_CURRENT_LIST_DIR}/windows.cpp)
