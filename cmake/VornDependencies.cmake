# Every outside library the system calls, found once for the whole tree.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS filesystem system thread chrono regex program_options)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)

pkg_check_modules(LOG4CPLUS REQUIRED IMPORTED_TARGET log4cplus)
pkg_check_modules(CFITSIO REQUIRED IMPORTED_TARGET cfitsio)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(ERFA REQUIRED IMPORTED_TARGET erfa)

find_library(NUMA_LIBRARY numa REQUIRED)
find_path(NUMA_INCLUDE_DIR numa.h REQUIRED)
add_library(vorn_ext_numa INTERFACE)
target_link_libraries(vorn_ext_numa INTERFACE ${NUMA_LIBRARY})
target_include_directories(vorn_ext_numa SYSTEM INTERFACE ${NUMA_INCLUDE_DIR})
add_library(ext::numa ALIAS vorn_ext_numa)

find_path(MSGSL_INCLUDE_DIR gsl/span REQUIRED)
add_library(vorn_ext_gsl INTERFACE)
target_include_directories(vorn_ext_gsl SYSTEM INTERFACE ${MSGSL_INCLUDE_DIR})
add_library(ext::gsl ALIAS vorn_ext_gsl)
