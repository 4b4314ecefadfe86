# What `cmake --install` puts under the prefix (docs/install.md): the libraries, their headers, the
# CMake package `vorn` and the pkg-config files of the five libraries outside projects build
# against, the programs, and the deployment files and example data under share/vorn.
#
# vorn_install_library(<target> [PACKAGE <name> [DESCRIPTION <text>]] [HEADERS <folder>...])
#   Installs a library of this project into the library folder. A shared one carries the project's
#   version (VERSION) and its compatibility version (SOVERSION, VORN_SOVERSION below) and finds the
#   project's other libraries beside itself (install RPATH $ORIGIN).
#   PACKAGE: the target is exported in the package `vorn` as vorn::<name>, and this tree has the
#   same name as an alias (made here when the folder did not make it), for projects that add this
#   one as a subdirectory; it asks its users for C++20. DESCRIPTION: the line of its pkg-config
#   file (vorn_install_package). Every target in the link interface of an
#   exported one must be exported too (CMake refuses the export otherwise).
#   HEADERS: folders installed below include/ as install(DIRECTORY) does (a name that ends in "/"
#   gives its contents, any other the folder itself), their *.hpp and *.h files only.
#   Without PACKAGE the library is one that only the programs load.
# vorn_install_program(<target>)
#   Installs a program into bin/; it finds the libraries in the prefix's library folder.
# vorn_install_package(<target>...)
#   Called once at the end of the top CMakeLists.txt with the libraries outside projects link:
#   installs the export, the package's config and version files and one pkg-config file per
#   library, both written from the link interfaces of the exported targets.
#
# The target vorn_package builds everything these install (`cmake --install` needs it built).

include(CMakePackageConfigHelpers)

# The compatibility version of the libraries (SOVERSION) and the rule of the package's version
# file: the major version, or major.minor while the major version is 0, since before 1.0 a minor
# version may change the interfaces.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(VORN_SOVERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
  set(VORN_VERSION_COMPATIBILITY SameMinorVersion)
else()
  set(VORN_SOVERSION "${PROJECT_VERSION_MAJOR}")
  set(VORN_VERSION_COMPATIBILITY SameMajorVersion)
endif()

set(VORN_PACKAGE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)
set(VORN_PACKAGE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The programs find the libraries relative to their own folder, wherever the prefix is.
file(RELATIVE_PATH VORN_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
# Likewise an installed library finds the data installed with it (share/vorn) from its own folder.
file(RELATIVE_PATH VORN_LIB_TO_DATA ${CMAKE_INSTALL_FULL_LIBDIR} ${CMAKE_INSTALL_FULL_DATADIR}/vorn)

add_custom_target(vorn_package)

function(vorn_install_library target)
  cmake_parse_arguments(ARG "" "PACKAGE;DESCRIPTION" "HEADERS" ${ARGN})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${VORN_SOVERSION}
                                               INSTALL_RPATH "$ORIGIN")
  endif()
  set(export)
  if(ARG_PACKAGE)
    set(export EXPORT vornTargets)
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${ARG_PACKAGE} VORN_DESCRIPTION "${ARG_DESCRIPTION}")
    if(NOT TARGET vorn::${ARG_PACKAGE})
      add_library(vorn::${ARG_PACKAGE} ALIAS ${target})
    endif()
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_compile_features(${target} INTERFACE cxx_std_20)
    else()
      target_compile_features(${target} PUBLIC cxx_std_20)
    endif()
  endif()
  install(TARGETS ${target} ${export}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  foreach(folder ${ARG_HEADERS})
    install(DIRECTORY ${folder} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
            FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")
  endforeach()
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    add_dependencies(vorn_package ${target})
  endif()
endfunction()

function(vorn_install_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${VORN_BIN_TO_LIB}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  add_dependencies(vorn_package ${target})
endfunction()

# How an outside library in the link interface of an exported target is found by the package's
# users: <find> a line of the config file, <requires> a pkg-config module, <flags> linker flags for
# the pkg-config file. An unknown one stops the configuration, so that the package never names a
# target its users cannot have.
function(_vorn_outside_dependency imported find requires flags)
  set(f "")
  set(r "")
  set(l "")
  if(imported MATCHES "^PkgConfig::(.+)$")
    set(prefix ${CMAKE_MATCH_1})
    set(r ${${prefix}_MODULE_NAME})
    set(f "vorn_find_module(${prefix} ${r})")
  elseif(imported STREQUAL "Threads::Threads")
    set(f "find_dependency(Threads)")
    set(l "-pthread")
  elseif(imported MATCHES "^(Boost::headers|Boost::boost)$")
    set(f "find_dependency(Boost ${VORN_BOOST_VERSION})")
  elseif(imported MATCHES "^Boost::(.+)$")
    set(f "find_dependency(Boost ${VORN_BOOST_VERSION} COMPONENTS ${CMAKE_MATCH_1})")
    set(l "-lboost_${CMAKE_MATCH_1}")
  elseif(imported STREQUAL "fmt::fmt")
    set(f "find_dependency(fmt)")
    set(r fmt)
  elseif(imported STREQUAL "spdlog::spdlog")
    set(f "find_dependency(spdlog)")
    set(r spdlog)
  elseif(imported STREQUAL "yaml-cpp")
    set(f "find_dependency(yaml-cpp)")
    set(r yaml-cpp)
  elseif(imported STREQUAL "Microsoft.GSL::GSL")
    set(f "find_dependency(Microsoft.GSL)")  # header-only, in the compiler's own include path
  else()
    message(FATAL_ERROR "The installed package cannot name '${imported}' for its users: "
                        "tell cmake/VornInstall.cmake how they find it")
  endif()
  set(${find} "${f}" PARENT_SCOPE)
  set(${requires} "${r}" PARENT_SCOPE)
  set(${flags} "${l}" PARENT_SCOPE)
endfunction()

# The link interface of a target of this project, followed through the project's targets:
# <libs> the project's libraries to link, each before those it needs; <imported> the outside
# targets; <definitions> the compile definitions the project's targets ask of their users.
function(_vorn_link_closure target libs imported definitions)
  set(visited "")
  set(order "")
  set(outside "")
  set(defs "")
  _vorn_link_closure_step(${target})
  list(REVERSE order)
  set(${libs} "${order}" PARENT_SCOPE)
  set(${imported} "${outside}" PARENT_SCOPE)
  set(${definitions} "${defs}" PARENT_SCOPE)
endfunction()

# One target of the walk; each call hands the lists back to its caller.
function(_vorn_link_closure_step node)
  get_target_property(aliased ${node} ALIASED_TARGET)
  if(aliased)
    set(node ${aliased})
  endif()
  if(node IN_LIST visited)
    return()
  endif()
  list(APPEND visited ${node})
  get_target_property(is_imported ${node} IMPORTED)
  if(is_imported)
    list(APPEND outside ${node})
  else()
    get_target_property(node_defs ${node} INTERFACE_COMPILE_DEFINITIONS)
    if(node_defs)
      list(APPEND defs ${node_defs})
    endif()
    get_target_property(items ${node} INTERFACE_LINK_LIBRARIES)
    if(NOT items)
      set(items "")
    endif()
    foreach(item IN LISTS items)
      if(item MATCHES "^::@")                       # where target_link_libraries was called
        continue()
      elseif(item MATCHES "^\\$<LINK_ONLY:(.+)>$")  # a static library's private dependency
        set(item ${CMAKE_MATCH_1})
      elseif(item MATCHES "^\\$<INSTALL_INTERFACE:(.*)>$")
        set(item ${CMAKE_MATCH_1})
      elseif(item MATCHES "^\\$<BUILD_INTERFACE:")
        continue()
      endif()
      if(item STREQUAL "")
        continue()
      elseif(TARGET ${item})
        _vorn_link_closure_step(${item})
      elseif(item MATCHES "^-" OR item MATCHES "^[A-Za-z0-9_+.-]+$")
        # A linker flag or a plain library name of the system (${CMAKE_DL_LIBS}).
        if(NOT item MATCHES "^-")
          set(item "-l${item}")
        endif()
        if(NOT item IN_LIST outside)
          list(APPEND outside ${item})
        endif()
      else()
        message(FATAL_ERROR "The link interface of '${node}' holds '${item}', which the installed package cannot name")
      endif()
    endforeach()
    get_target_property(type ${node} TYPE)
    if(type MATCHES "^(SHARED|STATIC)_LIBRARY$")
      list(APPEND order ${node})
    endif()
  endif()
  set(visited "${visited}" PARENT_SCOPE)
  set(order "${order}" PARENT_SCOPE)
  set(outside "${outside}" PARENT_SCOPE)
  set(defs "${defs}" PARENT_SCOPE)
endfunction()

function(vorn_install_package)
  set(package_targets ${ARGN})
  set(all_outside "")
  set(pc_template [=[
prefix=${pcfiledir}/@pc_up@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: @pc_name@
Description: @pc_description@
Version: @PROJECT_VERSION@
Requires: @pc_requires@
Libs: -L${libdir} @pc_libs@
Cflags: -I${includedir}@pc_cflags@
]=])
  # The pkg-config files are found relative to their own folder, so that the prefix may be given
  # at install time (cmake --install --prefix) or the tree moved.
  file(RELATIVE_PATH pc_up ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  foreach(target ${package_targets})
    _vorn_link_closure(${target} libs outside defs)
    set(pc_libs "")
    foreach(lib ${libs})
      get_target_property(output_name ${lib} OUTPUT_NAME)
      if(NOT output_name)
        set(output_name ${lib})
      endif()
      string(APPEND pc_libs " -l${output_name}")
    endforeach()
    set(pc_requires "")
    set(pc_cflags "")
    foreach(def ${defs})
      string(APPEND pc_cflags " -D${def}")
    endforeach()
    foreach(item ${outside})
      if(item MATCHES "^-")
        string(APPEND pc_libs " ${item}")
        continue()
      endif()
      _vorn_outside_dependency(${item} find requires flags)
      list(APPEND all_outside ${item})
      if(requires)
        list(APPEND pc_requires ${requires})
      endif()
      if(flags)
        string(APPEND pc_libs " ${flags}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES pc_requires)
    list(JOIN pc_requires " " pc_requires)
    string(STRIP "${pc_libs}" pc_libs)
    get_target_property(output_name ${target} OUTPUT_NAME)
    if(NOT output_name)
      set(output_name ${target})
    endif()
    set(pc_name ${output_name})
    get_target_property(pc_description ${target} VORN_DESCRIPTION)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pkgconfig/${output_name}.pc CONTENT "${pc_template}" @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${output_name}.pc DESTINATION ${VORN_PACKAGE_PKGCONFIG_DIR})
  endforeach()

  # The config file finds what the exported link interfaces name, each once.
  list(REMOVE_DUPLICATES all_outside)
  set(boost_components "")
  set(VORN_PACKAGE_DEPENDENCIES "")
  foreach(item ${all_outside})
    if(item MATCHES "^Boost::(.+)$")
      if(NOT CMAKE_MATCH_1 MATCHES "^(headers|boost)$")
        list(APPEND boost_components ${CMAKE_MATCH_1})
      endif()
      continue()
    endif()
    _vorn_outside_dependency(${item} find requires flags)
    string(APPEND VORN_PACKAGE_DEPENDENCIES "${find}\n")
  endforeach()
  if(all_outside MATCHES "Boost::")
    list(JOIN boost_components " " boost_components)
    if(boost_components)
      set(boost_components " COMPONENTS ${boost_components}")
    endif()
    string(APPEND VORN_PACKAGE_DEPENDENCIES "find_dependency(Boost ${VORN_BOOST_VERSION}${boost_components})\n")
  endif()

  install(EXPORT vornTargets NAMESPACE vorn:: DESTINATION ${VORN_PACKAGE_CMAKE_DIR} FILE vornTargets.cmake)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vornConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/cmake/vornConfig.cmake
                                INSTALL_DESTINATION ${VORN_PACKAGE_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/vornConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY ${VORN_VERSION_COMPATIBILITY})
  install(FILES ${PROJECT_BINARY_DIR}/cmake/vornConfig.cmake ${PROJECT_BINARY_DIR}/cmake/vornConfigVersion.cmake
          DESTINATION ${VORN_PACKAGE_CMAKE_DIR})
endfunction()
