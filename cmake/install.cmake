# Installs the public headers, the library, the emulator, a CMake package and
# a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(tolvane_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tolvane)

install(TARGETS tolvane EXPORT tolvaneTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sdk/tolvane/v2/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvane/v2
  FILES_MATCHING PATTERN "*.hpp")
install(EXPORT tolvaneTargets NAMESPACE tolvane:: DESTINATION ${tolvane_cmake_dir})

if(TARGET tolvane_emulator)
  set_target_properties(tolvane_emulator PROPERTIES EXPORT_NAME emulator)
  install(TARGETS tolvane_emulator EXPORT tolvaneEmulatorTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(TARGETS vexlo-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/sdk/emulator/emulator.hpp ${PROJECT_SOURCE_DIR}/sdk/emulator/records.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/emulator)
  install(EXPORT tolvaneEmulatorTargets NAMESPACE tolvane:: DESTINATION ${tolvane_cmake_dir})
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tolvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolvaneConfig.cmake INSTALL_DESTINATION ${tolvane_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tolvaneConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolvaneConfig.cmake ${PROJECT_BINARY_DIR}/tolvaneConfigVersion.cmake
  DESTINATION ${tolvane_cmake_dir})

# Absolute directories are resolved at install time, so a --prefix given to
# cmake --install lands in the file too.
install(CODE "
  set(CMAKE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_FULL_LIBDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_FULL_INCLUDEDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/tolvane.pc.in\" \"${PROJECT_BINARY_DIR}/tolvane.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/tolvane.pc\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")
