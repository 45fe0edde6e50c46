include(CMakePackageConfigHelpers)

install(TARGETS bkcore EXPORT bkcoreTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS bkctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${BKCTL_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME bkctl)
foreach(dir platform support history dispatch query policy_time reencrypt)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bkcore/${dir}
    FILES_MATCHING PATTERN "*.h")
endforeach()
install(DIRECTORY ${PROJECT_BINARY_DIR}/proto/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bkcore/proto
  FILES_MATCHING PATTERN "*.pb.h")

install(EXPORT bkcoreTargets NAMESPACE bkcore:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/bkcore)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/bkcoreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/bkcoreConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/bkcore)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/bkcoreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/bkcoreConfig.cmake ${PROJECT_BINARY_DIR}/bkcoreConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/bkcore)
