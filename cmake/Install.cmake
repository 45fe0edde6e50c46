include(CMakePackageConfigHelpers)

# Components: runtime (package bkcore) and dev (bkcore-dev); see Packaging.cmake.
install(TARGETS bkcore EXPORT bkcoreTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS bkctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${BKCTL_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME bkctl COMPONENT runtime)

# The curated public surface, staged under <build>/public/bkcore/ with the
# bkcore/ prefix on every include: the headers of the exported classes and
# what they include (cmake/PublicHeaders.cmake), the umbrella bkcore.h,
# version.h, and the node messages with their .proto.
install(DIRECTORY ${PROJECT_BINARY_DIR}/public/bkcore DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev)

install(EXPORT bkcoreTargets NAMESPACE bkcore:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/bkcore
  COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/bkcoreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/bkcoreConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/bkcore
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/bkcoreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/bkcoreConfig.cmake ${PROJECT_BINARY_DIR}/bkcoreConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/bkcore COMPONENT dev)

# The examples of docs/library-guide.md, as a product developer builds them:
# cmake -S /usr/share/doc/bkcore-dev/examples -B build (scripts/check-consumer
# builds and runs the installed copy).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/bkcore-dev/examples COMPONENT dev)
