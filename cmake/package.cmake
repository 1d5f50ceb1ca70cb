# The Debian packages, one per install component (cmake/install.cmake), made
# by cpack -G DEB from one shared build that holds the static copy too
# (scripts/package, the preset "package"):
#   libtolvane<SOVERSION>  runtime   the shared library
#   libtolvane-dev         dev       headers, libtolvane.a and the libtolvane.so link, the emulator's
#                                    library and headers, the testing component, the CMake package,
#                                    pkg-config files, the licence and the HTML reference when built
#   vexlo                  vexlo     the command line, its completions and man pages
#   vexlo-emulator         emulator  the emulator program
# The programs' dependencies on Debian's libraries come from dpkg-shlibdeps;
# the dependencies on our own packages are exact versions.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The first line of every package's description; each component's
# description follows it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tolvane: C++ client, command line and emulator for the Vexlo edge controller")
set(CPACK_PACKAGE_CONTACT "tolvane developers <tolvane@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The pkg-config files hold the install prefix (cmake/install.cmake), so the
# staging directory must be a DESTDIR, never the prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds libtolvane.so for the programs; the dependency
# on its package is the component dependency below.
get_target_property(tolvane_library_dir tolvane BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${tolvane_library_dir})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

get_target_property(tolvane_soversion tolvane SOVERSION)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtolvane${tolvane_soversion})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "The shared library of tolvane, the C++ client library of the controller's REST API.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtolvane-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "The development files of tolvane: headers, the static library, the
controller emulator's library for tests, the mock client and the fake clock of
the testing component, a CMake package and pkg-config files.")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
# What the CMake package finds (cmake/tolvaneConfig.cmake.in) and the static
# libraries need when linked; GoogleMock only for the testing component.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libfmt-dev, libexpected-dev, libcurl4-openssl-dev | libcurl-dev, libssl-dev, libsimdjson-dev, libyaml-cpp-dev, libsqlite3-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "libgmock-dev, pkg-config")

set(CPACK_DEBIAN_VEXLO_PACKAGE_NAME vexlo)
set(CPACK_DEBIAN_VEXLO_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_VEXLO_DESCRIPTION "vexlo, the operators' command line of the controller, with its shell completions
and man pages.")
set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME vexlo-emulator)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_EMULATOR_DESCRIPTION "vexlo-emulator, a local emulator of the controller for development and tests.")
if(BUILD_SHARED_LIBS)
  set(CPACK_COMPONENT_VEXLO_DEPENDS runtime)
  set(CPACK_COMPONENT_EMULATOR_DEPENDS runtime)
endif()

# Debian's place for each package's licence: installed by cpack's
# per-component install only, never by a plain cmake --install.
set(components runtime dev)
if(TARGET vexlo)
  list(APPEND components vexlo)
endif()
if(TARGET vexlo-emulator)
  list(APPEND components emulator)
endif()
foreach(component ${components})
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    RENAME copyright COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
