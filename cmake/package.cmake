# Debian packages, built by scripts/package with CPack:
#   s7-driver  the driver, its systemd units, an example settings file as /etc/s7-driver/config.yaml
#              (a conffile: an upgrade keeps the plant's edits), the documentation, the Prometheus
#              alert rules and the Grafana dashboard
#   s7-tools   s7 (the command-line S7 client), s7sim and gateway-sim
# Each depends only on the shared libraries its programs link, as dpkg-shlibdeps finds them.
# The version is project(VERSION), with the commits and the revision of the checkout when built
# from one (cmake/package_version.cmake).
include(GNUInstallDirs)

set(S7_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/s7-driver)
install(FILES README.md CHANGELOG.md docs/deploy.md docs/conversion.md docs/upgrade.md docs/dashboard.png
        DESTINATION ${S7_DOC_DIR} COMPONENT driver)
set(S7_DATA_DIR ${CMAKE_INSTALL_DATAROOTDIR}/s7-driver)
install(FILES deploy/prometheus/s7-driver.rules.yml DESTINATION ${S7_DATA_DIR}/prometheus COMPONENT driver)
install(FILES deploy/grafana/s7-driver.json DESTINATION ${S7_DATA_DIR}/grafana COMPONENT driver)
install(FILES LICENSE DESTINATION ${S7_DOC_DIR} RENAME copyright COMPONENT driver)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/s7-tools RENAME copyright COMPONENT tools)

# Only the package installs these: they name the package's own paths (/usr/bin/s7-driver) and
# /etc, where an install from the build tree must not overwrite a plant's settings.
install(FILES deploy/s7-driver.service deploy/s7-driver@.service
        DESTINATION lib/systemd/system COMPONENT driver EXCLUDE_FROM_ALL)
install(FILES examples/etc/config.yaml DESTINATION /etc/s7-driver
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT driver EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME s7-driver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "S7 driver maintainers <s7-driver@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL driver tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DRIVER_PACKAGE_NAME s7-driver)
set(CPACK_DEBIAN_DRIVER_DESCRIPTION "Siemens S7 PLC data-acquisition driver
 Polls Siemens S7 PLCs over ISO-on-TCP as the IoT platform's configuration
 document says, converts the values by each tag's rules and publishes them to
 an MQTT or AMQP broker; turns the platform's commands into S7 writes.
 Ships the systemd units s7-driver.service and s7-driver@.service, an
 example settings file, /etc/s7-driver/config.yaml, and Prometheus alert
 rules and a Grafana dashboard in /usr/share/s7-driver.")
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME s7-tools)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Siemens S7 command-line client and simulators
 s7 reads, writes and watches PLC memory by Siemens address and asks a PLC for
 its identity, blocks, SZL and clock. s7sim is a simulated S7 CPU and
 gateway-sim a simulated platform gateway, for trying the driver without a
 plant.")

set(CPACK_S7_REVISION_FILE ${S7_GENERATED_DIR}/revision)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_version.cmake)
include(CPack)
