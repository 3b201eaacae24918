# Run by ctest as it starts (see GTestSuites.cmake): lists the program's suites and adds
# one test for each. In: VANTLE_SUITES_PROGRAM, _EXE, _LAUNCHER, _TIMEOUT, _WORKDIR.

if(NOT EXISTS "${VANTLE_SUITES_EXE}")
  add_test("${VANTLE_SUITES_PROGRAM}_NOT_BUILT" "${VANTLE_SUITES_PROGRAM}_NOT_BUILT")
  return()
endif()

set(launcher ${VANTLE_SUITES_LAUNCHER})
execute_process(COMMAND ${launcher} "${VANTLE_SUITES_EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${VANTLE_SUITES_WORKDIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_error RESULT_VARIABLE status
                TIMEOUT 120)
if(NOT status EQUAL 0)
  # A test that fails with the program's own words.
  add_test("${VANTLE_SUITES_PROGRAM}_LIST_FAILED" ${launcher} "${VANTLE_SUITES_EXE}" --gtest_list_tests)
  return()
endif()

# Suite lines start in the first column and end in a dot ("Suite." or, for typed and
# parameterised suites, "Prefix/Suite." with an optional "  # TypeParam = ..." note);
# case lines are indented.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    add_test("${suite}" ${launcher} "${VANTLE_SUITES_EXE}" "--gtest_filter=${suite}.*")
    set_tests_properties("${suite}" PROPERTIES
                         TIMEOUT "${VANTLE_SUITES_TIMEOUT}"
                         WORKING_DIRECTORY "${VANTLE_SUITES_WORKDIR}")
  endif()
endforeach()
