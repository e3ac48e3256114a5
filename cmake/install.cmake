# Install rules: the two programs, the client and protocol libraries with their
# public headers, the CMake package, the pkg-config file, the systemd unit and
# the example access policy.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Relative paths are taken under the install prefix. Debian 12's debhelper
# only looks for units in /lib/systemd/system, so its build passes that.
set(TIDEWIRE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd unit is installed; relative paths are under the install prefix")

install(TARGETS tidewire RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS tidewire-run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Documentation only: every rule in it is commented out.
install(FILES dist/examples/allow DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The libraries are static, so the client's private dependencies (the URL
# parser and through it libidn2, the TLS edge and through it OpenSSL) are part
# of its link interface and installed with it. Their headers stay private.
set_target_properties(tidewire_common PROPERTIES EXPORT_NAME common)
set_target_properties(tidewire_protocol PROPERTIES EXPORT_NAME protocol)
set_target_properties(tidewire_client PROPERTIES EXPORT_NAME client)
set_target_properties(tidewire_url PROPERTIES EXPORT_NAME url)
set_target_properties(tidewire_tls PROPERTIES EXPORT_NAME tls)
set_target_properties(tidewire_asio PROPERTIES EXPORT_NAME asio)
install(TARGETS tidewire_common tidewire_protocol tidewire_client
  EXPORT tidewireTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tidewire_url tidewire_tls tidewire_asio EXPORT tidewireTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY src/common/include/ src/protocol/include/ src/client/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(tidewire_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tidewire)
install(EXPORT tidewireTargets NAMESPACE tidewire:: DESTINATION ${tidewire_cmake_dir})
configure_package_config_file(cmake/tidewireConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tidewireConfig.cmake
  INSTALL_DESTINATION ${tidewire_cmake_dir})
# Before 1.0 a minor release may break the API.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tidewireConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tidewireConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/tidewireConfigVersion.cmake
  DESTINATION ${tidewire_cmake_dir})

# The pkg-config file and the unit name installed paths, so they are written
# when installing: `cmake --install --prefix P` then names paths under P, not
# the prefix the tree was configured with.
set(tidewire_install_time_dir ${CMAKE_CURRENT_BINARY_DIR}/install-time)
install(CODE "
  set(tidewire_version \"${PROJECT_VERSION}\")
  set(tidewire_sbindir \"${CMAKE_INSTALL_SBINDIR}\")
  set(tidewire_libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(tidewire_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(tidewire_templates \"${CMAKE_CURRENT_SOURCE_DIR}/cmake/tidewire.pc.in;${CMAKE_CURRENT_SOURCE_DIR}/dist/systemd/tidewire.service.in\")
  set(tidewire_output_dir \"${tidewire_install_time_dir}\")
")
install(CODE [[
  foreach(dir IN ITEMS tidewire_sbindir tidewire_libdir tidewire_includedir)
    cmake_path(ABSOLUTE_PATH ${dir} BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
  endforeach()
  foreach(template IN LISTS tidewire_templates)
    cmake_path(GET template STEM LAST_ONLY name)
    configure_file("${template}" "${tidewire_output_dir}/${name}" @ONLY)
  endforeach()
]])
install(FILES ${tidewire_install_time_dir}/tidewire.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES ${tidewire_install_time_dir}/tidewire.service DESTINATION ${TIDEWIRE_SYSTEMD_UNIT_DIR})
