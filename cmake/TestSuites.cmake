# Test-time half of mq_test (cmake/Modules.cmake): lists a GoogleTest
# program's tests and writes one CTest test per test suite into CTEST_FILE.
#
# Each entry runs its suite's cases in one process (--gtest_filter=Suite.*),
# so a program with a hundred sub-second cases starts a handful of sanitised
# processes instead of a hundred. GoogleTest names every failing case in the
# output, which CTest shows with --output-on-failure.
#
# Entries are named after the suite, "Suite.*" (a parameterised suite keeps
# its instantiation prefix, "Prefix/Suite.*"; a typed suite its index,
# "Suite/0.*"), so `ctest -R Suite` still selects a suite; a single case is
# run through the program itself with --gtest_filter.
#
# A suite whose cases were all skipped exits with SKIP_EXIT (the program's
# main maps it, see tests/support/test_main.cpp) and CTest reports it skipped;
# a suite with a failing case fails even when other cases skipped.
#
# The timeout scales with the suite: CASE_TIMEOUT per case, at most
# SUITE_TIMEOUT_MAX for the whole suite.
#
# With PER_CASE set, every case is a CTest test of its own ("Suite.Case"),
# in a process of its own: for the programs with windows, whose web engine
# allows one application per process.
#
# Called from the include file mq_test writes, with:
#   TEST_EXECUTABLE TEST_EXECUTOR TEST_WORKING_DIR CTEST_FILE
#   TEST_DISCOVERY_TIMEOUT TEST_PROPERTIES CASE_TIMEOUT SUITE_TIMEOUT_MAX
#   SKIP_EXIT PER_CASE

function(mq_quote_arg out value)
  if(value MATCHES "[^-./:a-zA-Z0-9_*]")
    set(guard "=")
    while(value MATCHES "]${guard}]")
      string(APPEND guard "=")
    endwhile()
    set(${out} "[${guard}[${value}]${guard}]" PARENT_SCOPE)
  else()
    set(${out} "${value}" PARENT_SCOPE)
  endif()
endfunction()

# Appends to `script_var` one CTest test running the cases `filter` selects
# (`enabled` of them enabled; none: the test is disabled), its timeout
# CASE_TIMEOUT per case up to SUITE_TIMEOUT_MAX. Uses the caller's parsed
# arguments.
macro(mq_add_entry script_var filter enabled timed_cases)
  set(timed ${timed_cases})
  if(timed EQUAL 0)
    set(timed 1)
  endif()
  math(EXPR timeout "${_CASE_TIMEOUT} * ${timed}")
  if(timeout GREATER _SUITE_TIMEOUT_MAX)
    set(timeout ${_SUITE_TIMEOUT_MAX})
  endif()
  mq_quote_arg(name "${filter}")
  set(line "add_test(${name}")
  foreach(arg ${_TEST_EXECUTOR} "${_TEST_EXECUTABLE}"
      "--gtest_filter=${filter}" "--mq_skipped_exit=${_SKIP_EXIT}")
    mq_quote_arg(q "${arg}")
    string(APPEND line " ${q}")
  endforeach()
  string(APPEND ${script_var} "${line})\n")
  set(line "set_tests_properties(${name} PROPERTIES")
  foreach(arg WORKING_DIRECTORY "${_TEST_WORKING_DIR}" SKIP_RETURN_CODE ${_SKIP_EXIT}
      ${_TEST_PROPERTIES} TIMEOUT ${timeout})
    mq_quote_arg(q "${arg}")
    string(APPEND line " ${q}")
  endforeach()
  string(APPEND ${script_var} "${line})\n")
  if(${enabled} EQUAL 0)
    string(APPEND ${script_var} "set_tests_properties(${name} PROPERTIES DISABLED TRUE)\n")
  endif()
endmacro()

function(mq_write_suite_tests)
  cmake_parse_arguments(""
    ""
    "TEST_EXECUTABLE;TEST_WORKING_DIR;CTEST_FILE;TEST_DISCOVERY_TIMEOUT;CASE_TIMEOUT;SUITE_TIMEOUT_MAX;SKIP_EXIT;PER_CASE"
    "TEST_EXECUTOR;TEST_PROPERTIES"
    ${ARGN})

  if(NOT EXISTS "${_TEST_EXECUTABLE}")
    message(FATAL_ERROR "Test program does not exist: ${_TEST_EXECUTABLE}")
  endif()

  # The JSON listing carries each suite's cases without the parsing traps of
  # the text listing (parameter values that span lines or hold brackets).
  set(listing "${_CTEST_FILE}.list.json")
  file(REMOVE "${listing}")
  execute_process(
    COMMAND ${_TEST_EXECUTOR} "${_TEST_EXECUTABLE}" --gtest_list_tests "--gtest_output=json:${listing}"
    WORKING_DIRECTORY "${_TEST_WORKING_DIR}"
    TIMEOUT ${_TEST_DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT EXISTS "${listing}")
    string(REPLACE "\n" "\n    " output "${output}")
    message(FATAL_ERROR
      "Listing the tests failed.\n"
      "  Program: ${_TEST_EXECUTOR} ${_TEST_EXECUTABLE}\n"
      "  Result: ${result}\n"
      "  Output:\n    ${output}\n")
  endif()
  file(READ "${listing}" json)
  file(REMOVE "${listing}")

  set(script "")
  string(JSON suites ERROR_VARIABLE err LENGTH "${json}" testsuites)
  if(err)
    set(suites 0)
  endif()
  if(suites GREATER 0)
    math(EXPR last "${suites} - 1")
    foreach(i RANGE ${last})
      string(JSON suite GET "${json}" testsuites ${i} name)
      string(JSON cases LENGTH "${json}" testsuites ${i} testsuite)
      # Cases GoogleTest runs by default (not DISABLED_): an entry is
      # disabled in CTest when it has none, as its cases were before.
      set(enabled 0)
      if(cases GREATER 0)
        math(EXPR last_case "${cases} - 1")
        foreach(c RANGE ${last_case})
          string(JSON case GET "${json}" testsuites ${i} testsuite ${c} name)
          set(on 1)
          if(suite MATCHES "^DISABLED_" OR case MATCHES "^DISABLED_")
            set(on 0)
          endif()
          math(EXPR enabled "${enabled} + ${on}")
          if(_PER_CASE)
            mq_add_entry(script "${suite}.${case}" ${on} 1)
          endif()
        endforeach()
      endif()
      if(NOT _PER_CASE)
        mq_add_entry(script "${suite}.*" ${enabled} ${enabled})
      endif()
    endforeach()
  endif()
  file(WRITE "${_CTEST_FILE}" "${script}")
endfunction()
