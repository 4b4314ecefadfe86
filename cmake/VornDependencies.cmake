# Every outside library the system calls, found once for the whole tree.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
set(VORN_BOOST_VERSION 1.81)  # also what the installed package asks of its users
find_package(Boost ${VORN_BOOST_VERSION} REQUIRED COMPONENTS filesystem system thread chrono regex program_options)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)

# vorn_pkg_module(<prefix> [GLOBAL] <module>): pkg_check_modules as the imported target
# PkgConfig::<prefix>, with the same compile flags on every configure. CMake 3.25 moves a module's
# "-isystem <dir>" (libzmq's Kerberos folder) from its other flags into its include folders on the
# first configure only; a later one reads the flags from the cache unmoved. Each re-configure of a
# fresh tree then changed the compile command of every target that uses the module, and a build
# recompiled and relinked them (the programs of a running system among them). The target's include
# folders and options are set here from the cached values, moved the same way every time.
macro(vorn_pkg_module prefix)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${ARGN})
  vorn_stable_pkg_target(${prefix})
endmacro()
function(vorn_stable_pkg_target prefix)
  set(dirs "$CACHE{${prefix}_INCLUDE_DIRS}")
  set(flags "$CACHE{${prefix}_CFLAGS_OTHER}")
  set(options "")
  set(next_is_dir FALSE)
  foreach(flag IN LISTS flags)
    if(next_is_dir)
      list(APPEND dirs "${flag}")
      set(next_is_dir FALSE)
    elseif(flag STREQUAL "-isystem")
      set(next_is_dir TRUE)
    elseif(flag MATCHES "^-isystem(.+)$")
      list(APPEND dirs "${CMAKE_MATCH_1}")
    else()
      list(APPEND options "${flag}")
    endif()
  endforeach()
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${dirs}")
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_COMPILE_OPTIONS "${options}")
endfunction()

vorn_pkg_module(LOG4CPLUS log4cplus)
vorn_pkg_module(CFITSIO cfitsio)
vorn_pkg_module(CCFITS CCfits)
vorn_pkg_module(OPENBLAS openblas)
vorn_pkg_module(ERFA erfa)

# libnuma and the Guidelines Support Library through their own package files (pkg-config, CMake), so
# that the installed package of this project names them the same way (cmake/vornConfig.cmake.in).
vorn_pkg_module(NUMA numa)
add_library(ext::numa ALIAS PkgConfig::NUMA)

find_package(Microsoft.GSL CONFIG REQUIRED)
add_library(ext::gsl ALIAS Microsoft.GSL::GSL)
