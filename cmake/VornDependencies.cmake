# Every outside library the system calls, found once for the whole tree.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
set(VORN_BOOST_VERSION 1.81)  # also what the installed package asks of its users
find_package(Boost ${VORN_BOOST_VERSION} REQUIRED COMPONENTS filesystem system thread chrono regex program_options)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)

pkg_check_modules(LOG4CPLUS REQUIRED IMPORTED_TARGET log4cplus)
pkg_check_modules(CFITSIO REQUIRED IMPORTED_TARGET cfitsio)
pkg_check_modules(CCFITS REQUIRED IMPORTED_TARGET CCfits)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(ERFA REQUIRED IMPORTED_TARGET erfa)

# libnuma and the Guidelines Support Library through their own package files (pkg-config, CMake), so
# that the installed package of this project names them the same way (cmake/vornConfig.cmake.in).
pkg_check_modules(NUMA REQUIRED IMPORTED_TARGET numa)
add_library(ext::numa ALIAS PkgConfig::NUMA)

find_package(Microsoft.GSL CONFIG REQUIRED)
add_library(ext::gsl ALIAS Microsoft.GSL::GSL)
