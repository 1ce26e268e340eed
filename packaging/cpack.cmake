# make deb: CPack's DEB generator, one package per install component.
#   server -> vek-stratum          tools -> vek-stratum-tools
#   dev    -> libvek-stratum-dev
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vek-stratum)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vek-stratum developers")
set(CPACK_PACKAGE_CONTACT "vek-stratum developers <vek-stratum@lists.vek-stratum.invalid>")
# Apache License 2.0 (SPDX Apache-2.0); each package's copyright file says so
# in Debian's machine-readable form.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE Apache-2.0)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed with DESTDIR, so /etc and /lib/systemd land in the package too.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/deb)
set(CPACK_COMPONENTS_ALL server tools dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME vek-stratum)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "VEK stratum mining server
vek-stratum stands between proof-of-work miners and the nodes of the VEK
chain: it polls a chain node for mining templates, sends miners their jobs,
checks their solutions and forwards shares and blocks to the node. It
answers a JSON status line on a telemetry port and keeps a log file.
.
This package has the server, its hardened systemd unit, log rotation, a
sysctl.d snippet for large blocks and an example configuration.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/server/conffiles
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/server/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/server/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/server/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "vek-stratum-tools")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vek-stratum-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
# mtail turns the server's log into Prometheus counters (vek-stratum-mtail.service).
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "mtail")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "VEK stratum development tools
Companion programs for vek-stratum: vek-devnode, a development chain node
with fault injection, vek-miner, a reference CPU miner,
vek-stratum-check-node, which says whether the server will work with a
chain node, vek-stratum-exporter, which serves a server's status line as
Prometheus metrics, with its systemd unit, and vek-stratum-balancer-restart,
which restarts one server behind HAProxy after moving its miners to the
others.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvek-stratum-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libstdc++-12-dev | libstdc++-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "VEK stratum session library (static) and headers
The session interface of vek-stratum for C and C++ programs: serve one miner
(subscribe, register an identity, set or refresh a job, submit a nonce)
against a chain node through the chain RPC client. Static library, C
headers, a pkg-config file and a CMake package (find_package(vek-stratum)).")

include(CPack)
