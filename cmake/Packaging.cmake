# Debian packages built by CPack from the install rules (cpack -G DEB in the
# build directory; scripts/check-packages builds and checks them):
#   bkcore        bkctl, libbkcore.so.<N>, bash completion, manual page   (runtime)
#   bkcore-dev    public headers, libbkcore.so, the CMake package files   (dev)
#   bkcore-agent  the systemd unit, /etc/bkcore/agent.ini, the bkcore
#                 user and the installation root /var/lib/bkcore          (agent)
# Versions come from the project version; shared-library dependencies from
# dpkg-shlibdeps. The agent's files go to absolute system paths, so they are
# installed only when their component is asked for (never by a plain
# `cmake --install --prefix DIR`).

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(BKCORE_PACKAGE_CONTACT "bkcore developers <bkcore-dev@lists.example.org>" CACHE STRING
  "Maintainer of the Debian packages")

install(FILES ${BKCTL_MAN}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${_pkg}/systemd/bkcore-agent.service DESTINATION /lib/systemd/system
  COMPONENT agent EXCLUDE_FROM_ALL)
install(FILES ${_pkg}/etc/agent.ini DESTINATION /etc/bkcore COMPONENT agent EXCLUDE_FROM_ALL)

# Every package carries its copyright file and a Debian change log.
foreach(_c runtime:bkcore dev:bkcore-dev agent:bkcore-agent)
  string(REPLACE ":" ";" _c ${_c})
  list(GET _c 0 _component)
  list(GET _c 1 PKG)
  set(VERSION "${PROJECT_VERSION}-1")
  set(CPACK_PACKAGE_CONTACT "${BKCORE_PACKAGE_CONTACT}")
  set(_log ${PROJECT_BINARY_DIR}/packaging/${PKG}/changelog.Debian)
  configure_file(${_pkg}/debian/changelog.in ${_log} @ONLY)
  execute_process(COMMAND gzip -9nf ${_log} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip ${_log} failed")
  endif()
  set(_exclude)
  if(_component STREQUAL agent)
    set(_exclude EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${_pkg}/debian/copyright ${_log}.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PKG}
    COMPONENT ${_component} ${_exclude})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bkcore)
set(CPACK_PACKAGE_VENDOR "bkcore developers")
set(CPACK_PACKAGE_CONTACT "${BKCORE_PACKAGE_CONTACT}")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it before every
# package's own description, so each package's summary line is the first
# line of its component's description below.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev agent)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

set(_ver "${PROJECT_VERSION}-1")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME bkcore)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
# shlibs for the packages that link libbkcore; ldconfig by trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${_pkg}/debian/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "bkctl and the bkcore shared library\nbkctl drives the bkcore services from a shell: node agents, dispatch,\nLUN query, policy time, secrets and configuration.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME bkcore-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "bkcore (= ${_ver}), libboost-thread-dev, libboost-date-time-dev, libboost-system-dev, libprotobuf-dev, libjsoncpp-dev, prometheus-cpp-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "bkcore development files\nPublic headers of the bkcore library and its CMake package\n(find_package(bkcore)).")

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME bkcore-agent)
set(CPACK_DEBIAN_AGENT_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_AGENT_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_AGENT_PACKAGE_SHLIBDEPS OFF)
# init-system-helpers: deb-systemd-helper and deb-systemd-invoke of the
# maintainer scripts (enable on install, start/restart, stop on remove).
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "bkcore (= ${_ver}), adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
  ${_pkg}/debian/postinst ${_pkg}/debian/prerm ${_pkg}/debian/postrm ${_pkg}/debian/conffiles)
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_AGENT_DESCRIPTION
  "bkcore node agent as a system service\nThe systemd unit bkcore-agent.service (readiness, watchdog, sandbox),\nits configuration /etc/bkcore/agent.ini and the system user bkcore.\nInstalling it enables and starts the agent on loopback until it is\nconfigured.")

include(CPack)
