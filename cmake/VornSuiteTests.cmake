# Registers the cases of a GoogleTest program with CTest one suite at a time: an entry per test
# suite, which runs the suite's cases in one process (--gtest_filter=<suite>.*). Included by CTest
# (TEST_INCLUDE_FILES, see vorn_add_test) before it runs the tests, as GoogleTest's own discovery
# is: the program lists its cases (--gtest_list_tests) again only when it is newer than the list
# written the last time.
#
# A process costs about half a second of CPU to start in the sanitizer builds (the instrumented
# libraries' relocations and the runtime's set-up); one per suite instead of one per case saves
# several minutes of a suite run on two cores. Each suite still runs in a process of its own.
#
# vorn_suite_tests(<program> <list file> <timeout per case> <excluded cases> <labels> <serial>
#                  <resource lock> <processors>)
#   <excluded cases>: full case names (Suite.Case, ';'-separated) that no entry runs.

cmake_policy(VERSION 3.25)

function(vorn_suite_tests program list_file timeout excluded labels serial lock processors)
  if(NOT EXISTS "${program}")
    # Not built (yet): an entry that says so when it runs, as a missing program would.
    get_filename_component(stem "${program}" NAME)
    add_test("${stem}_NOT_BUILT" "${program}")
    return()
  endif()
  # The list again when the program or the include file that calls this (its arguments) changed.
  if(NOT EXISTS "${list_file}" OR "${program}" IS_NEWER_THAN "${list_file}"
     OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${list_file}")
    execute_process(COMMAND "${program}" --gtest_list_tests
                    OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 120)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${program} --gtest_list_tests failed (${result}):\n${listing}")
    endif()
    string(REPLACE ";" "\\;" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    set(suites)
    set(suite "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
        set(suite "${CMAKE_MATCH_1}")
        if(suite MATCHES "^DISABLED_")
          set(suite "")
        else()
          list(APPEND suites "${suite}")
          set(count_${suite} 0)
        endif()
      elseif(suite AND line MATCHES "^  ([^ ]+)")
        set(case "${CMAKE_MATCH_1}")
        if(NOT case MATCHES "^DISABLED_" AND NOT "${suite}.${case}" IN_LIST excluded)
          math(EXPR count_${suite} "${count_${suite}} + 1")
        endif()
      endif()
    endforeach()
    set(negative "")
    if(excluded)
      string(REPLACE ";" ":" negative "${excluded}")
      set(negative ":-${negative}")
    endif()
    set(content "")
    foreach(suite IN LISTS suites)
      if(count_${suite} EQUAL 0)
        continue()
      endif()
      math(EXPR suite_timeout "${timeout} * ${count_${suite}}")
      string(APPEND content "add_test([==[${suite}]==] [==[${program}]==] [==[--gtest_filter=${suite}.*${negative}]==])\n")
      string(APPEND content "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${suite_timeout}")
      if(labels)
        string(APPEND content " LABELS [==[${labels}]==]")
      endif()
      if(serial)
        string(APPEND content " RUN_SERIAL TRUE")
      endif()
      if(lock)
        string(APPEND content " RESOURCE_LOCK [==[${lock}]==]")
      endif()
      if(processors)
        string(APPEND content " PROCESSORS ${processors}")
      endif()
      string(APPEND content ")\n")
    endforeach()
    file(WRITE "${list_file}" "${content}")
  endif()
  include("${list_file}")
endfunction()
