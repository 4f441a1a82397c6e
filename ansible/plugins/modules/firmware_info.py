#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 Orvane
# All rights reserved (see LICENSE)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: firmware_info
short_description: List the Orvane devices a site host reaches
description:
  - Runs C(orvane-upgrader --scan --json) on the site host (every local network, by
    broadcast), C(--scan --targets) (each address of a list or a targets file, also
    behind routers), or C(--scan-i2c) (the I2C devices behind one gateway).
  - Reads the devices only (never changed); the devices are also returned as facts. With
    I(metrics_file) or a broker it also refreshes the site's inventory there.
version_added: "2.15.0"
author:
  - Orvane (@orvane)
extends_documentation_fragment:
  - orvane.upgrader.reports
options:
  targets:
    description:
      - Addresses, ranges or CIDR blocks (nothing else) to ask directly instead of broadcasting.
      - At most one of I(targets), I(targets_file) and I(gateway).
    type: list
    elements: str
  targets_file:
    description:
      - A targets file on the site host to ask directly instead of broadcasting.
    type: path
  gateway:
    description:
      - The address of a network device whose I2C devices are listed (C(--scan-i2c)).
    type: str
  upgrader:
    description:
      - The program to run, a name looked up in C(PATH) or a path.
    type: str
    default: orvane-upgrader
attributes:
  check_mode:
    support: full
    description: Runs the same listing; in check mode it writes no metrics file and publishes nothing.
  diff_mode:
    support: none
    description: Nothing changes, so there is no diff.
  facts:
    support: full
    description: Sets C(orvane_devices) or C(orvane_i2c_devices).
notes:
  - A broadcast scan sends on every network of the site host; give I(targets) to ask only
    the devices' networks.
seealso:
  - module: orvane.upgrader.firmware
'''

EXAMPLES = r'''
- name: The devices of the site's device network
  orvane.upgrader.firmware_info:
    targets:
      - 10.77.1.0/24

- name: What hangs behind the gateway
  orvane.upgrader.firmware_info:
    gateway: 10.77.1.1
  register: bus

- name: Every device still on 3.10
  ansible.builtin.debug:
    msg: "{{ orvane_devices | selectattr('firmware', 'equalto', '3.10') | map(attribute='address') }}"
'''

RETURN = r'''
devices:
  description: The network devices that answered (not with I(gateway)).
  returned: without gateway
  type: list
  elements: dict
  contains:
    address:
      description: The device's IPv4 address.
      type: str
      sample: 10.77.1.1
    mac:
      description: The device's MAC.
      type: str
      sample: 00-1A-2B-3C-4D-01
    name:
      description: The device's name, null when it sent none.
      type: str
    type:
      description: The firmware type, null when unknown.
      type: str
      sample: "18.3"
    firmware:
      description: The firmware version, null when unknown.
      type: str
      sample: "3.11"
    hardware:
      description: The hardware version, null when the device reports none.
      type: str
      sample: "2.1"
i2c_devices:
  description: The I2C devices behind the gateway.
  returned: with gateway
  type: list
  elements: dict
  contains:
    i2c_address:
      description: The I2C address, 8 to 119.
      type: int
      sample: 80
    name:
      description: The name, null when the device did not answer its identification.
      type: str
    type:
      description: The firmware type, null when unknown.
      type: str
    firmware:
      description: The firmware version, null when unknown.
      type: str
    hardware:
      description: The hardware version, null when unknown.
      type: str
ansible_facts:
  description: C(orvane_devices) or C(orvane_i2c_devices), the same lists.
  returned: always
  type: dict
rc:
  description: The exit code of the listing.
  returned: always
  type: int
stderr:
  description: What the listing said on standard error (limits hit, MACs claimed twice).
  returned: always
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvane.upgrader.plugins.module_utils.fleet import (
    REPORT_ARGUMENTS, FleetError, listing_devices, listing_i2c_devices, scan_command, target_lines)
from ansible_collections.orvane.upgrader.plugins.module_utils.site import (
    resolve_upgrader, targets_file_for)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            targets=dict(type='list', elements='str'),
            targets_file=dict(type='path'),
            gateway=dict(type='str'),
            upgrader=dict(type='str', default='orvane-upgrader'),
            **REPORT_ARGUMENTS
        ),
        mutually_exclusive=[('targets', 'targets_file', 'gateway')],
        supports_check_mode=True,
    )
    params = module.params
    try:
        targets_path = params.get('targets_file')
        if params.get('targets'):
            targets_path = targets_file_for(module.tmpdir, target_lines(targets=params['targets']))
    except FleetError as e:
        module.fail_json(msg=str(e))
    upgrader = resolve_upgrader(module, params.get('upgrader'))
    # The listing's reports (metrics file, broker) are writes on the site host: not in check mode.
    report = dict(site=params.get('site'), publish=False) if module.check_mode else params
    command = scan_command(upgrader, targets_path, params.get('gateway'), report)
    rc, stdout, stderr = module.run_command(command)
    result = dict(changed=False, rc=rc, cmd=command, stderr=stderr)
    try:
        if params.get('gateway'):
            found = listing_i2c_devices(stdout)
            result.update(i2c_devices=found, ansible_facts=dict(orvane_i2c_devices=found))
        else:
            found = listing_devices(stdout)
            result.update(devices=found, ansible_facts=dict(orvane_devices=found))
    except FleetError as e:
        module.fail_json(msg='orvane-upgrader ended with exit code %s: %s; %s' % (
            rc, e, stderr.strip() or 'it printed nothing on standard error'), stdout=stdout, **result)
    if rc != 0:
        module.fail_json(msg='orvane-upgrader ended with exit code %s: %s' % (
            rc, stderr.strip() or 'it printed nothing on standard error'), **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
