# Installs the public headers, the library, the emulator, the testing
# component (the mock and the fake clock), a CMake package, pkg-config files,
# the licence and, when it was built, the HTML reference. Each rule names its
# component, which the Debian packages follow (cmake/package.cmake): runtime
# (the shared library), dev (all the rest of the library, the testing
# component included) and emulator (the program); the vexlo command line
# installs as the component vexlo (sdk/CMakeLists.txt).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(tolvane_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tolvane)
# Not CMAKE_INSTALL_DOCDIR, which names the project that first included
# GNUInstallDirs: a project that embeds tolvane keeps its own.
set(tolvane_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/tolvane)

install(TARGETS tolvane EXPORT tolvaneTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
if(BUILD_SHARED_LIBS)
  install(TARGETS tolvane_static EXPORT tolvaneTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()
# The public headers of the core values and of the client, from their two
# include roots into one tolvane/v2/; the core values' private headers
# (internal/) are not installed.
foreach(root sdk/tolvane/v2 sdk/client/tolvane/v2)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${root}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvane/v2
    COMPONENT dev FILES_MATCHING PATTERN "*.hpp" PATTERN "testing" EXCLUDE PATTERN "internal" EXCLUDE)
endforeach()
install(FILES ${TOLVANE_GENERATED_INCLUDE}/tolvane/v2/version.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvane/v2
  COMPONENT dev)
install(EXPORT tolvaneTargets NAMESPACE tolvane:: DESTINATION ${tolvane_cmake_dir} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${tolvane_doc_dir} COMPONENT dev)
# Built by the target docs (scripts/docs).
install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/html/ DESTINATION ${tolvane_doc_dir}/html OPTIONAL COMPONENT dev)

# The testing component: the fake clock (header-only, for contexts in tests)
# and the mock, which needs GoogleMock.
install(FILES ${PROJECT_SOURCE_DIR}/sdk/tolvane/v2/testing/fake_clock.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvane/v2/testing COMPONENT dev)
if(TARGET tolvane_mock)
  install(TARGETS tolvane_mock EXPORT tolvaneTestingTargets COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/sdk/client/tolvane/v2/testing/mock_client.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvane/v2/testing COMPONENT dev)
  install(EXPORT tolvaneTestingTargets NAMESPACE tolvane:: DESTINATION ${tolvane_cmake_dir} COMPONENT dev)
endif()

if(TARGET tolvane_emulator)
  set_target_properties(tolvane_emulator PROPERTIES EXPORT_NAME emulator)
  install(TARGETS tolvane_emulator EXPORT tolvaneEmulatorTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT dev)
  install(TARGETS vexlo-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT emulator)
  # As <tolvane/emulator/emulator.hpp>, as they include each other.
  install(FILES ${PROJECT_SOURCE_DIR}/sdk/emulator/tolvane/emulator/emulator.hpp
    ${PROJECT_SOURCE_DIR}/sdk/emulator/tolvane/emulator/options.hpp
    ${PROJECT_SOURCE_DIR}/sdk/emulator/tolvane/emulator/records.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvane/emulator COMPONENT dev)
  install(EXPORT tolvaneEmulatorTargets NAMESPACE tolvane:: DESTINATION ${tolvane_cmake_dir} COMPONENT dev)
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tolvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolvaneConfig.cmake INSTALL_DESTINATION ${tolvane_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tolvaneConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolvaneConfig.cmake ${PROJECT_BINARY_DIR}/tolvaneConfigVersion.cmake
  DESTINATION ${tolvane_cmake_dir} COMPONENT dev)

# The pkg-config files. simdjson stays out of Requires: its Cflags carry a
# define that the public headers do not need. A static library needs its own
# dependencies at link time even without --static; a shared one only with it.
pkg_get_variable(simdjson_libdir simdjson libdir)
set(simdjson_libs "-lsimdjson")
if(simdjson_libdir AND NOT simdjson_libdir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set(simdjson_libs "-L${simdjson_libdir} -lsimdjson")
endif()
if(BUILD_SHARED_LIBS)
  set(TOLVANE_PC_REQUIRES "fmt")
  set(TOLVANE_PC_REQUIRES_PRIVATE "libcurl libssl libcrypto yaml-cpp")
  set(TOLVANE_PC_LIBS "")
  set(TOLVANE_PC_LIBS_PRIVATE "${simdjson_libs} -pthread")
else()
  set(TOLVANE_PC_REQUIRES "fmt libcurl libssl libcrypto yaml-cpp")
  set(TOLVANE_PC_REQUIRES_PRIVATE "")
  set(TOLVANE_PC_LIBS "${simdjson_libs} -pthread")
  set(TOLVANE_PC_LIBS_PRIVATE "")
endif()
set(TOLVANE_PC_SIMDJSON_LIBS "${simdjson_libs}")

# Absolute directories are resolved at install time, so a --prefix given to
# cmake --install lands in the files too.
function(tolvane_install_pc pc)
  install(CODE "
    set(CMAKE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(TOLVANE_PC_REQUIRES \"${TOLVANE_PC_REQUIRES}\")
    set(TOLVANE_PC_REQUIRES_PRIVATE \"${TOLVANE_PC_REQUIRES_PRIVATE}\")
    set(TOLVANE_PC_LIBS \"${TOLVANE_PC_LIBS}\")
    set(TOLVANE_PC_LIBS_PRIVATE \"${TOLVANE_PC_LIBS_PRIVATE}\")
    set(TOLVANE_PC_SIMDJSON_LIBS \"${TOLVANE_PC_SIMDJSON_LIBS}\")
    set(CMAKE_INSTALL_FULL_LIBDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
    set(CMAKE_INSTALL_FULL_INCLUDEDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in\" \"${PROJECT_BINARY_DIR}/${pc}.pc\" @ONLY)
    file(INSTALL \"${PROJECT_BINARY_DIR}/${pc}.pc\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  " COMPONENT dev)
endfunction()
tolvane_install_pc(tolvane)
if(TARGET tolvane_emulator)
  tolvane_install_pc(tolvane-emulator)
endif()
if(TARGET tolvane_mock)
  tolvane_install_pc(tolvane-testing)
endif()
