# The test binaries of one folder, wired the same way everywhere:
#
# ledbridge_add_tests(<name>
#   SOURCES <file>...           the Linux binary <name>_tests, labelled by
#                               ledbridge_discover_tests (test_labels.cmake)
#   [WINDOWS_SOURCES <file>...] the portable part, built as <name>_tests for
#                               Windows and run under Wine (none: no Windows binary)
#   [SOAK_SOURCES <file>...]    long runs in <name>_soak_tests, labelled soak;
#                               built with LEDBRIDGE_SANITIZE defined under the
#                               sanitizers, where they run a shorter script
#   [WINE_SOURCES <file>...]    end-to-end cases built again as <name>_wine_tests
#                               against the .exe files in LEDBRIDGE_WINDOWS_BIN,
#                               labelled wine (only when that folder is set)
#   LIBRARIES <target>...       linked into each binary; the Linux ones also
#                               get the fakes (testing_fakes)
#   [DEFINITIONS <def>...]      compile definitions of each binary
#   [PROGRAMS <target>...]      programs the Linux and Wine cases start: each
#                               passed as <TARGET>_BINARY (its path, or the .exe's
#                               under Wine) and built before the tests
#   [PREFIX <text>]             before every ctest name ("feedtap." lets
#                               ctest -R feedtap pick out a folder's cases);
#                               the Wine copies get <text>wine.
#   [TIMEOUT <s>]               per case, Linux binary
#   [SOAK_TIMEOUT <s>])         per case, soak binary
#
# Does nothing unless LEDBRIDGE_TESTS is on. Under Wine, listing a binary's
# cases starts Wine, so the Windows binaries get more time for it.
function(ledbridge_add_tests name)
  if(NOT LEDBRIDGE_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;TIMEOUT;SOAK_TIMEOUT"
    "SOURCES;WINDOWS_SOURCES;SOAK_SOURCES;WINE_SOURCES;LIBRARIES;DEFINITIONS;PROGRAMS")
  set(prefix "")
  if(DEFINED arg_PREFIX)
    set(prefix TEST_PREFIX "${arg_PREFIX}")
  endif()

  if(WIN32)
    if(arg_WINDOWS_SOURCES)
      add_executable(${name}_tests ${arg_WINDOWS_SOURCES})
      target_link_libraries(${name}_tests PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
      target_compile_definitions(${name}_tests PRIVATE ${arg_DEFINITIONS})
      gtest_discover_tests(${name}_tests ${prefix} ${LEDBRIDGE_DISCOVERY} DISCOVERY_TIMEOUT 60)
    endif()
    return()
  endif()

  set(programs "")
  set(wine_programs "")
  foreach(program IN LISTS arg_PROGRAMS)
    string(TOUPPER ${program} macro)
    list(APPEND programs ${macro}_BINARY="$<TARGET_FILE:${program}>")
    list(APPEND wine_programs ${macro}_BINARY="${LEDBRIDGE_WINDOWS_BIN}/${program}.exe")
  endforeach()

  add_executable(${name}_tests ${arg_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${arg_LIBRARIES} testing_fakes GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE ${arg_DEFINITIONS} ${programs})
  if(arg_PROGRAMS)
    add_dependencies(${name}_tests ${arg_PROGRAMS})
  endif()
  set(properties "")
  if(DEFINED arg_TIMEOUT)
    set(properties PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
  ledbridge_discover_tests(${name}_tests ${prefix} DISCOVERY_TIMEOUT 30 ${properties})

  if(arg_SOAK_SOURCES)
    add_executable(${name}_soak_tests ${arg_SOAK_SOURCES})
    target_link_libraries(${name}_soak_tests PRIVATE ${arg_LIBRARIES} testing_fakes
      GTest::gtest_main)
    target_compile_definitions(${name}_soak_tests PRIVATE ${arg_DEFINITIONS})
    if(LEDBRIDGE_SANITIZE)
      target_compile_definitions(${name}_soak_tests PRIVATE LEDBRIDGE_SANITIZE)
    endif()
    gtest_discover_tests(${name}_soak_tests ${prefix} DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT ${arg_SOAK_TIMEOUT} LABELS soak)
  endif()

  if(arg_WINE_SOURCES AND LEDBRIDGE_WINDOWS_BIN)
    add_executable(${name}_wine_tests ${arg_WINE_SOURCES})
    target_link_libraries(${name}_wine_tests PRIVATE ${arg_LIBRARIES} testing_fakes
      GTest::gtest_main)
    target_compile_definitions(${name}_wine_tests PRIVATE ${arg_DEFINITIONS} ${wine_programs}
      WINE_PREFIX="${LEDBRIDGE_WINE_PREFIX}")
    gtest_discover_tests(${name}_wine_tests TEST_PREFIX "${arg_PREFIX}wine." DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT 300 LABELS wine)
  endif()
endfunction()
