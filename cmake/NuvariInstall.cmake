include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS nuvari nuvari_shared EXPORT NuvariTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/nuvari DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT NuvariTargets NAMESPACE nuvari:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Nuvari)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/NuvariConfig.cmake.in
  ${PROJECT_BINARY_DIR}/NuvariConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Nuvari)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NuvariConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/NuvariConfig.cmake ${PROJECT_BINARY_DIR}/NuvariConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Nuvari)
configure_file(${PROJECT_SOURCE_DIR}/cmake/nuvari.pc.in ${PROJECT_BINARY_DIR}/nuvari.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nuvari.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
