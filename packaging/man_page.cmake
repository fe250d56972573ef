# Writes a program's gzipped manual page from its --help text
# (packaging/man_page.awk): cmake -DPROGRAM=... -DNAME=... -DVERSION=...
# [-DSUMMARY=...] [-DEMULATOR=...] -DOUTPUT=....gz -P man_page.cmake
# EMULATOR runs a cross-built program: qemu-aarch64 and its options, joined
# with commas.
string(REPLACE "," ";" EMULATOR "${EMULATOR}")
execute_process(
  COMMAND ${EMULATOR} ${PROGRAM} --help
  COMMAND awk -v name=${NAME} -v version=${VERSION} -v "summary=${SUMMARY}"
    -f ${CMAKE_CURRENT_LIST_DIR}/man_page.awk
  COMMAND gzip -9n
  OUTPUT_FILE ${OUTPUT}
  RESULTS_VARIABLE results)
foreach(result IN LISTS results)
  if(NOT result EQUAL 0)
    file(REMOVE ${OUTPUT})
    message(FATAL_ERROR "the manual page of ${NAME} could not be made (${results})")
  endif()
endforeach()
