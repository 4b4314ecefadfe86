# vorn_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [RUN_SERIAL]
#               [RESOURCE_LOCK <name>])
# One GoogleTest executable; its cases are registered with CTest one by one. RUN_SERIAL: no other
# test runs beside its cases (for tests that measure a whole pipeline against the clock).
# RESOURCE_LOCK: cases that name the same lock never run at the same time (e.g. "shm_bare_topics":
# tests that open the shared-memory topics under their bare names, as the supervisor does).
function(vorn_add_test name)
  if(NOT VORN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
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
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# vorn_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(vorn_add_benchmark name)
  if(NOT VORN_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# vorn_add_tests_from_folder(<folder> LIBS <targets...> [SERIAL <file stems...>])
# One test executable per <folder>/*_test.cpp, named <component>_<file stem>; the stems listed
# under SERIAL run alone (RUN_SERIAL).
function(vorn_add_tests_from_folder folder)
  cmake_parse_arguments(ARG "" "PREFIX" "LIBS;SERIAL" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  foreach(src ${test_sources})
    get_filename_component(stem ${src} NAME_WE)
    if(stem IN_LIST ARG_SERIAL)
      vorn_add_test(${ARG_PREFIX}${stem} SOURCES ${src} LIBS ${ARG_LIBS} RUN_SERIAL)
    else()
      vorn_add_test(${ARG_PREFIX}${stem} SOURCES ${src} LIBS ${ARG_LIBS})
    endif()
  endforeach()
endfunction()
