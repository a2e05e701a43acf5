# The Windows tests run under Wine, which the toolchain file finds.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "Wine not found: the cross-built tests run under it (scripts/install-deps "
                      "test installs it; -DPAIRFORGE_TESTS=OFF builds without tests)")
endif()

# pairforge_add_gtest(<target>): registers a GoogleTest binary with CTest.
#
# Natively every case becomes a test of its own. Under Wine each start costs seconds, so the
# binary runs as one test, once the Wine prefix exists.
function(pairforge_add_gtest target)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 900)
  else()
    gtest_discover_tests(${target})
  endif()
endfunction()

# pairforge_add_wine_prefix(<wine>): a test that makes the Wine prefix (WINEPREFIX, set by the
# test preset) before any test that requires the fixture "wine_prefix". Making a prefix takes
# tens of seconds, and several Wine starts doing it at once would race over it.
function(pairforge_add_wine_prefix wine)
  add_test(NAME wine_prefix COMMAND ${wine} wineboot -i)
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)
endfunction()

if(CMAKE_CROSSCOMPILING_EMULATOR)
  pairforge_add_wine_prefix(${CMAKE_CROSSCOMPILING_EMULATOR})
endif()
