# One ctest test per GoogleTest suite of a test program: the suite's cases run in one
# process, in the order they are written.
#
# A sanitizer-built test program spends most of a second of processor time starting
# (mapping its libraries and registering its instrumented globals) before its first case
# runs, and most unit cases take a fraction of that: one process per case made starting
# processes the largest cost of the whole suite. The end-to-end programs keep one
# process per case (gtest_discover_tests), as each of their cases is long and starts
# daemons of its own.
#
# Like gtest_discover_tests in PRE_TEST mode, the suites are listed when ctest starts,
# from the program as built then.
#
#   vantle_gtest_suites(<target> TIMEOUT <seconds>)

set(VANTLE_GTEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/GTestSuitesAdd.cmake")

function(vantle_gtest_suites target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set(launcher "")
  if(VANTLE_TEST_WRAPPER)
    set(launcher "${VANTLE_TEST_WRAPPER}")
  endif()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(VANTLE_SUITES_PROGRAM [==[${target}]==])
set(VANTLE_SUITES_EXE [==[$<TARGET_FILE:${target}>]==])
set(VANTLE_SUITES_LAUNCHER [==[${launcher}]==])
set(VANTLE_SUITES_TIMEOUT [==[${ARG_TIMEOUT}]==])
set(VANTLE_SUITES_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
include([==[${VANTLE_GTEST_SUITES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
