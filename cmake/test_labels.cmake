# ctest labels, so that a run can leave out what is slow or needs more than a
# build (tools/test.sh quick runs ctest -LE "soak|wine|sandbox|browser"):
#   soak     long runs, in binaries of their own (*_soak_tests)
#   wine     the Windows programs under Wine (*_wine_tests)
#   sandbox  needs root and network namespaces of its own (testing/sandbox.h)
#   browser  drives headless Chromium (testing/headless_browser.h)
# A test is labelled sandbox or browser by its name: "Sandbox" or "Browser"
# anywhere in its suite or test name (FooSandboxTest.Bar, LedsimBrowserTest.Baz).
set(LEDBRIDGE_SANDBOX_TESTS "*Sandbox*")
set(LEDBRIDGE_BROWSER_TESTS "*Browser*")

# gtest_discover_tests() for a Linux test binary of the suite, taking the same
# arguments: each case gets the label its name calls for (see above), the rest
# none. A case matching both patterns counts as a browser case. The Windows
# build has neither kind: there it is gtest_discover_tests() as the build sets it.
function(ledbridge_discover_tests target)
  if(WIN32)
    gtest_discover_tests(${target} ${LEDBRIDGE_DISCOVERY} ${ARGN})
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PROPERTIES")
  gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS}
    TEST_FILTER "${LEDBRIDGE_BROWSER_TESTS}"
    PROPERTIES ${arg_PROPERTIES} LABELS browser)
  gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS}
    TEST_FILTER "${LEDBRIDGE_SANDBOX_TESTS}-${LEDBRIDGE_BROWSER_TESTS}"
    PROPERTIES ${arg_PROPERTIES} LABELS sandbox)
  gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS}
    TEST_FILTER "-${LEDBRIDGE_SANDBOX_TESTS}:${LEDBRIDGE_BROWSER_TESTS}"
    PROPERTIES ${arg_PROPERTIES})
endfunction()
