# vorn_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [RESOURCE_LOCK <name>])
# One GoogleTest executable; its cases are registered with CTest one by one. Cases that share a
# RESOURCE_LOCK name never run at the same time (e.g. "shm_bare_topics": tests that open the
# shared-memory topics under their bare names, as the supervisor does).
function(vorn_add_test name)
  if(NOT VORN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vorn_test_support GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(ARG_RESOURCE_LOCK_PROPERTY)
  if(ARG_RESOURCE_LOCK)
    set(ARG_RESOURCE_LOCK_PROPERTY RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${ARG_RESOURCE_LOCK_PROPERTY} TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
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

# vorn_add_tests_from_folder(<folder> LIBS <targets...>)
# One test executable per <folder>/*_test.cpp, named <component>_<file stem>.
function(vorn_add_tests_from_folder folder)
  cmake_parse_arguments(ARG "" "PREFIX" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  foreach(src ${test_sources})
    get_filename_component(stem ${src} NAME_WE)
    vorn_add_test(${ARG_PREFIX}${stem} SOURCES ${src} LIBS ${ARG_LIBS})
  endforeach()
endfunction()
