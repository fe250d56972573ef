# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# The changelog's newest entry names the version being packaged.
file(STRINGS "${CPACK_LEDBRIDGE_CHANGELOG}" newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^${CPACK_PACKAGE_NAME} \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${newest}\", "
    "not with an entry for version ${CPACK_PACKAGE_VERSION}")
endif()

# Dependencies come from the libraries the programs link (dpkg-shlibdeps), each
# named once: where the symbols ask for less than CPACK_LEDBRIDGE_LEAST says a
# library must be ("package=version" items), that version replaces theirs.
# CPack's own dpkg-shlibdeps run would add the floor as a second entry.
set(work "${CPACK_LEDBRIDGE_WORK_DIR}")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control" "")
# A cross build's programs are looked up among the libraries of their own
# architecture.
set(host_arch "")
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(host_arch "DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()
execute_process(COMMAND env ${host_arch} dpkg-shlibdeps -O ${CPACK_LEDBRIDGE_PROGRAMS}
  WORKING_DIRECTORY "${work}"
  OUTPUT_VARIABLE shlibdeps ERROR_VARIABLE shlibdeps_error RESULT_VARIABLE status)
file(REMOVE_RECURSE "${work}")
if(NOT status EQUAL 0 OR NOT shlibdeps MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps failed: ${shlibdeps_error}")
endif()
string(REPLACE ", " ";" found "${CMAKE_MATCH_1}")

set(depends "")
foreach(least IN LISTS CPACK_LEDBRIDGE_LEAST)
  string(REPLACE "=" ";" least "${least}")
  list(GET least 0 least_package)
  list(GET least 1 least_version)
  set(least_used FALSE)
  set(kept "")
  foreach(entry IN LISTS found)
    if(entry MATCHES "^${least_package}( \\(>= ([^)]+)\\))?$")
      set(least_used TRUE)
      if(CMAKE_MATCH_2)
        execute_process(COMMAND dpkg --compare-versions "${CMAKE_MATCH_2}" ge "${least_version}"
          RESULT_VARIABLE compared)
        if(compared EQUAL 0)
          list(APPEND kept "${entry}")
          continue()
        endif()
      endif()
      list(APPEND kept "${least_package} (>= ${least_version})")
    else()
      list(APPEND kept "${entry}")
    endif()
  endforeach()
  if(NOT least_used)
    list(APPEND kept "${least_package} (>= ${least_version})")
  endif()
  set(found "${kept}")
endforeach()

# What the maintainer scripts call (adduser).
list(APPEND found ${CPACK_LEDBRIDGE_EXTRA_DEPENDS})
list(JOIN found ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
