# Installs the public headers, the library, the emulator, the mock of the
# testing component, a CMake package and pkg-config files.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(tolvane_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tolvane)

install(TARGETS tolvane EXPORT tolvaneTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sdk/tolvane/v2/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvane/v2
  FILES_MATCHING PATTERN "*.hpp" PATTERN "testing" EXCLUDE)
install(FILES ${TOLVANE_GENERATED_INCLUDE}/tolvane/v2/version.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvane/v2)
install(EXPORT tolvaneTargets NAMESPACE tolvane:: DESTINATION ${tolvane_cmake_dir})

# The testing component: the mock's header, needing GoogleMock.
if(TARGET tolvane_mock)
  install(TARGETS tolvane_mock EXPORT tolvaneTestingTargets COMPONENT testing)
  install(FILES ${PROJECT_SOURCE_DIR}/sdk/tolvane/v2/testing/mock_client.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvane/v2/testing COMPONENT testing)
  install(EXPORT tolvaneTestingTargets NAMESPACE tolvane:: DESTINATION ${tolvane_cmake_dir} COMPONENT testing)
endif()

if(TARGET tolvane_emulator)
  set_target_properties(tolvane_emulator PROPERTIES EXPORT_NAME emulator)
  install(TARGETS tolvane_emulator EXPORT tolvaneEmulatorTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(TARGETS vexlo-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # As <tolvane/emulator/emulator.hpp>; include/tolvane is on the emulator's
  # include path as well, for the headers' own "emulator/..." includes.
  install(FILES ${PROJECT_SOURCE_DIR}/sdk/emulator/emulator.hpp ${PROJECT_SOURCE_DIR}/sdk/emulator/records.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvane/emulator)
  install(EXPORT tolvaneEmulatorTargets NAMESPACE tolvane:: DESTINATION ${tolvane_cmake_dir})
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tolvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolvaneConfig.cmake INSTALL_DESTINATION ${tolvane_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tolvaneConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolvaneConfig.cmake ${PROJECT_BINARY_DIR}/tolvaneConfigVersion.cmake
  DESTINATION ${tolvane_cmake_dir})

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
function(tolvane_install_pc pc component)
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
  " COMPONENT ${component})
endfunction()
tolvane_install_pc(tolvane Unspecified)
if(TARGET tolvane_emulator)
  tolvane_install_pc(tolvane-emulator Unspecified)
endif()
if(TARGET tolvane_mock)
  tolvane_install_pc(tolvane-testing testing)
endif()
