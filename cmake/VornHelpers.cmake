# Test programs: one per test folder, so that the unity build (CMAKE_UNITY_BUILD) compiles a
# folder's test files in batches. Every test file puts its code in a namespace of its own (named
# after the file, an anonymous one inside), so that files compiled together never share a name.

# vorn_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [RUN_SERIAL]
#               [RESOURCE_LOCK <name>] [PROCESSORS <n>] [TIMEOUT <s>])
# One GoogleTest executable; its cases are registered with CTest one by one, each run in a process
# of its own (with VORN_TESTS_PER_SUITE, one entry per test suite instead, each suite in a process
# of its own; VORN_TEST_EXCLUDE names cases that those entries leave out). RUN_SERIAL: no other test runs beside its cases (for tests that measure a whole
# pipeline against the clock). RESOURCE_LOCK: cases that name the same lock never run at the same
# time (e.g. "shm_bare_topics": tests that open the shared-memory topics under their bare names, as
# the supervisor does). PROCESSORS: each case takes <n> of CTest's -j slots (tests that load the
# host as a whole system does: with -j 8 and PROCESSORS 4, two run at a time; with fewer slots than
# <n>, one alone). Called again with the name of an existing test program, it adds the sources and
# libraries to it (the properties of the first call stay).
function(vorn_add_test name)
  if(NOT VORN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT;RESOURCE_LOCK;PROCESSORS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TARGET ${name})
    target_sources(${name} PRIVATE ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vorn_test_support GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_PROCESSORS)
    list(APPEND properties PROCESSORS ${ARG_PROCESSORS})
  endif()
  if(VORN_TESTS_PER_SUITE)
    # One CTest entry per test suite (cmake/VornSuiteTests.cmake), for the sanitizer builds.
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT
"include([==[${PROJECT_SOURCE_DIR}/cmake/VornSuiteTests.cmake]==])
vorn_suite_tests([==[$<TARGET_FILE:${name}>]==] [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake]==]
                 [==[${ARG_TIMEOUT}]==] [==[${VORN_TEST_EXCLUDE}]==] [==[${ARG_LABELS}]==]
                 [==[${ARG_RUN_SERIAL}]==] [==[${ARG_RESOURCE_LOCK}]==] [==[${ARG_PROCESSORS}]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# vorn_add_benchmark(<name> SOURCES <files...> LIBS <targets...> SHORT [<arguments...>])
# One benchmark program in <tree>/bench/, built by the target vorn_benchmarks (all of them). SHORT
# (required) gives the arguments of its short run: its smallest case, once, in a second or so (for
# Google Benchmark's programs --benchmark_filter and --benchmark_min_time; none for a program whose
# whole run is that short; a case that counts its own frames takes fewer with VORN_BENCH_SHORT=1,
# bench/shortRun.hpp). The short run is the CTest entry <name> with the label "bench", in
# namespaces of its own (scripts/in-namespaces-of-its-own: some programs open the topics' bare names
# or start vornsup on its shipped configuration, which must never meet a system running on the host):
# it shows that the program starts and measures, not what it measures; it fails on a status other
# than 0 and on Google Benchmark's words for a case that failed or a filter that matched nothing.
function(vorn_add_benchmark name)
  if(NOT VORN_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;SHORT" ${ARGN})
  if(NOT ARG_SHORT AND NOT "SHORT" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "vorn_add_benchmark(${name}): SHORT is missing: the arguments of its short run "
                        "(SHORT alone where its whole run takes a second or so)")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY VORN_BENCHMARKS ${name})
  if(VORN_BUILD_TESTS)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-namespaces-of-its-own $<TARGET_FILE:${name}> ${ARG_SHORT}
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES LABELS bench TIMEOUT 120 ENVIRONMENT VORN_BENCH_SHORT=1
      FAIL_REGULAR_EXPRESSION "ERROR OCCURRED|Failed to match any benchmarks")
  endif()
endfunction()

# vorn_add_tests_from_folder(<folder> PREFIX <prefix> LIBS <targets...> [OWN <file stems...>]
#                            [SERIAL <file stems...>])
# The test program <prefix>tests from every <folder>/*_test.cpp (several folders may add to one
# prefix). Each stem listed under OWN or SERIAL is a program of its own, <prefix><stem>, which can
# be built alone (scripts/test builds the real-time tests so); the cases of a SERIAL one run alone
# (RUN_SERIAL).
function(vorn_add_tests_from_folder folder)
  cmake_parse_arguments(ARG "" "PREFIX" "LIBS;OWN;SERIAL" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  set(together)
  foreach(src ${test_sources})
    get_filename_component(stem ${src} NAME_WE)
    if(stem IN_LIST ARG_SERIAL)
      vorn_add_test(${ARG_PREFIX}${stem} SOURCES ${src} LIBS ${ARG_LIBS} RUN_SERIAL)
    elseif(stem IN_LIST ARG_OWN)
      vorn_add_test(${ARG_PREFIX}${stem} SOURCES ${src} LIBS ${ARG_LIBS})
    else()
      list(APPEND together ${src})
    endif()
  endforeach()
  if(together)
    vorn_add_test(${ARG_PREFIX}tests SOURCES ${together} LIBS ${ARG_LIBS})
  endif()
endfunction()
