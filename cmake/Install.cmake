include(CMakePackageConfigHelpers)

# Components: runtime (package bkcore) and dev (bkcore-dev); see Packaging.cmake.
install(TARGETS bkcore EXPORT bkcoreTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS bkctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${BKCTL_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME bkctl COMPONENT runtime)
foreach(dir platform support dispatch query policy_time reencrypt)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bkcore/${dir}
    COMPONENT dev FILES_MATCHING PATTERN "*.h")
endforeach()
install(DIRECTORY ${PROJECT_BINARY_DIR}/proto/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bkcore/proto
  COMPONENT dev FILES_MATCHING PATTERN "*.pb.h")

install(EXPORT bkcoreTargets NAMESPACE bkcore:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/bkcore
  COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/bkcoreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/bkcoreConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/bkcore)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/bkcoreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/bkcoreConfig.cmake ${PROJECT_BINARY_DIR}/bkcoreConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/bkcore COMPONENT dev)
