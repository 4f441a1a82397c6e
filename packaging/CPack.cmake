# Debian packages, one per install component:
#   orvane-upgrader        the program for operators (component upgrader)
#   orvane-upgrader-tools  the device simulator and the network lab (component tools)
#   orvane-upgrader-ansible  the Ansible collection orvane.upgrader (component ansible)
# The tools do not depend on the upgrader: the simulator and the lab test any client,
# and a test machine usually runs the upgrader from its build tree. Library dependencies
# are computed from the binaries (dpkg-shlibdeps); what they load at run time only
# (Qt's platform plugins; the lab's ip and sysctl) is named here.
set(ORVANE_PACKAGE_MAINTAINER "Orvane <support@orvane.example>"
  CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-upgrader)
set(CPACK_PACKAGE_VENDOR Orvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ORVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL upgrader tools ansible)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(ORVANE_WEB_URL)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ORVANE_WEB_URL})
endif()

set(CPACK_DEBIAN_UPGRADER_PACKAGE_NAME orvane-upgrader)
set(CPACK_DEBIAN_UPGRADER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_UPGRADER_PACKAGE_DEPENDS qt6-qpa-plugins)
set(CPACK_COMPONENT_UPGRADER_DESCRIPTION
"firmware upgrader for Orvane network devices
Finds the Orvane devices on the local IPv4 networks, and the I2C devices
behind a gateway, and upgrades their firmware safely: it checks that a file
suits the device, uploads it, reads it back and compares, makes the device
flash it, waits for the restart and verifies the new version.
.
A window serves the operator; a batch mode with JSON output and documented
exit codes serves scripts.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME orvane-upgrader-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "iproute2, procps")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"simulated Orvane devices and a private network lab
orvane-devsim plays any number of Orvane network devices and their I2C
devices, with faults chosen by configuration, and records every exchange.
orvane-netlab builds a pair of network namespaces that reach none of the
machine's own interfaces, to run the upgrader against the simulator.")

# The collection runs on the machine that runs the playbooks; the site hosts it reaches
# need orvane-upgrader itself.
set(CPACK_DEBIAN_ANSIBLE_PACKAGE_NAME orvane-upgrader-ansible)
set(CPACK_DEBIAN_ANSIBLE_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_ANSIBLE_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_ANSIBLE_PACKAGE_DEPENDS "ansible-core (>= 2.14) | ansible (>= 7)")
set(CPACK_COMPONENT_ANSIBLE_DESCRIPTION
"Ansible collection to roll Orvane firmware out across sites
The collection orvane.upgrader drives orvane-upgrader on the host of each
site over SSH, so that device addresses are resolved inside their own site:
the module firmware plans and upgrades a site's devices and fails when one
does not end upgraded or current; firmware_info lists them. A rollout
playbook upgrades a canary site first, then waves, stops when too many fail,
and gathers one report.")

include(CPack)
