#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 Orvane
# All rights reserved (see LICENSE)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: firmware
short_description: Upgrade the firmware of Orvane devices from a site host
description:
  - Runs C(orvane-upgrader --fleet ... --json) on the site host, so that device
    addresses are resolved inside the site's own network.
  - Always checks first (C(--check)); a device already at the file's version is left
    alone, so a second run of the same task changes nothing.
  - Upgrades with the fleet's safe defaults whatever the site's configuration files say
    (skip a current device, refuse a downgrade) unless I(force) or I(allow_downgrade).
  - Fails when any device ended failed, unreachable, unconfirmed (activated but its new
    version not confirmed), busy or cancelled, when the run was refused, stopped by a
    signal or its probe hit a limit (devices may be missing), with a
    message naming the devices and saying whether a retry is safe, so that C(serial)
    and C(max_fail_percentage) stop a rollout.
  - Every attempt is recorded in the site user's C(~/Orvane_Data/history.jsonl); its
    path is returned as I(history).
version_added: "2.15.0"
author:
  - Orvane (@orvane)
extends_documentation_fragment:
  - orvane.upgrader.reports
options:
  address:
    description:
      - The IPv4 address of one device (nothing else).
      - Exactly one of I(address), I(targets) and I(targets_file).
    type: str
  targets:
    description:
      - Addresses, ranges (C(10.77.1.1-10.77.1.9)) or CIDR blocks (C(10.77.2.0/24)), one
        line of a targets file each.
      - Nothing else is accepted (no C(bin=) or other words, comments or more lines), so
        that every device of the task gets the task's files. The task fails naming the
        first bad target before the program runs.
    type: list
    elements: str
  targets_file:
    description:
      - A targets file on the site host (see C(man orvane-upgrader), TARGETS FILE).
    type: path
  bin:
    description:
      - The C(.bin) firmware file of the network devices, on the site host.
    type: path
  web:
    description:
      - The C(.web) web content file, on the site host.
    type: path
  bi2:
    description:
      - The C(.bi2) firmware of the I2C device at I(i2c_address) behind each device.
    type: path
  i2c_address:
    description:
      - The I2C address (8 to 119) of the device that I(bi2) is for.
    type: int
  jobs:
    description:
      - Devices upgraded at a time, 1 to 64 (the program's default is 8).
    type: int
  force:
    description:
      - Flash a device that already runs the file's version again.
    type: bool
    default: false
  allow_downgrade:
    description:
      - Flash a file older than what the device runs.
    type: bool
    default: false
  restart_timeout:
    description:
      - Seconds a flashed device has to answer again, 1 to 3600 (the program's default is 60).
    type: int
  canary:
    description:
      - Passed as C(--canary N) to the writing run, for an upgrader whose fleet runs have it.
    type: int
  max_failures:
    description:
      - Passed as C(--max-failures) (a count such as C(3) or a percentage such as C(10%))
        to the writing run, for an upgrader whose fleet runs have it.
    type: str
  manifest:
    description:
      - The signed release manifest (C(release.json)) on the site host to check the files
        against, passed as C(--manifest); by default the program takes the
        C(release.json) beside each file.
    type: path
  require_signature:
    description:
      - Passed as C(--require-signature) to the plan and the upgrade; flash only files listed
        in a release manifest whose signature verifies with a key of the site host's trust
        store. A site host whose configuration says C(require-signature = yes) requires it
        whatever this option says.
    type: bool
    default: false
  upgrader:
    description:
      - The program to run, a name looked up in C(PATH) or a path.
    type: str
    default: orvane-upgrader
notes:
  - Runs on the site host, which needs the C(orvane-upgrader) package and the ping
    permission for its user (C(net.ipv4.ping_group_range)); it needs no root.
  - The plan and the upgrade read C(ORVANE_*) variables of the environment, e.g.
    C(ORVANE_SYSTEM_CONFIG); give them with the C(environment) keyword.
attributes:
  check_mode:
    support: full
    description: Returns the plan of C(--check); nothing is written to any device.
  diff_mode:
    support: full
    description: The devices' versions before and after, one device a line.
seealso:
  - module: orvane.upgrader.firmware_info
'''

EXAMPLES = r'''
- name: Upgrade the gateways of the site
  orvane.upgrader.firmware:
    targets:
      - 10.77.1.1-10.77.1.20
      - 10.77.2.0/24
    bin: /srv/orvane/gateway-3.11.bin
  register: upgrade

- name: One device, its web content too, a longer restart
  orvane.upgrader.firmware:
    address: 10.77.1.5
    bin: /srv/orvane/gateway-3.11.bin
    web: /srv/orvane/gateway-3.11.web
    restart_timeout: 120

- name: A signed release (release.json and release.json.minisig beside the file)
  orvane.upgrader.firmware:
    targets:
      - 10.77.1.1-10.77.1.20
    bin: /srv/orvane/release/gateway-3.11.bin
    require_signature: true

- name: The sensor at I2C address 80 behind each gateway of a targets file
  orvane.upgrader.firmware:
    targets_file: /srv/orvane/targets.txt
    bi2: /srv/orvane/sensor-5.2.bi2
    i2c_address: 80
'''

RETURN = r'''
changed:
  description: Whether a device was written (in check mode, whether one would be).
  returned: always
  type: bool
rc:
  description: The exit code of the last run of the program (the plan's when nothing was written).
  returned: when the program ran
  type: int
  sample: 0
results:
  description: One entry per device, in the order of the targets.
  returned: when the program printed a summary
  type: list
  elements: dict
  contains:
    address:
      description: The device's IPv4 address.
      type: str
      sample: 10.77.1.1
    name:
      description: The device's name, null when unknown.
      type: str
    mac:
      description: The device's MAC, null when unknown.
      type: str
      sample: 00-1A-2B-3C-4D-01
    type:
      description: The device's firmware type, null when unknown.
      type: str
      sample: "18.3"
    before:
      description: The version before the run, null when unknown.
      type: str
      sample: "3.10"
    after:
      description: The version after the run (the version before when nothing was flashed).
      type: str
      sample: "3.11"
    target:
      description: The version of the file for this device, null when unknown.
      type: str
      sample: "3.11"
    result:
      description:
        - C(upgraded), C(current) (already at the file's version), C(checked) (in check
          mode, would be upgraded), C(failed), C(unreachable), C(incompatible),
          C(file-refused), C(unconfirmed), C(cancelled) or C(busy).
      type: str
    reason:
      description: Why, for a device that did not upgrade; empty otherwise.
      type: str
    written:
      description: Whether anything was written to the device.
      type: bool
    activated:
      description: Whether a new firmware was activated on the device.
      type: bool
    lock_unusable:
      description:
        - Whether the device's lock file on the site host cannot be used (its reason says
          how to repair it); until it is repaired, a retry fails the same way.
      type: bool
    seconds:
      description: How long the device took.
      type: float
summary:
  description: The summary object of C(orvane-upgrader --json) (counts, exit code, results).
  returned: when the program printed a summary
  type: dict
plan:
  description: The devices' entries of the plan that came first (C(--check)).
  returned: when an upgrade ran after the plan
  type: list
  elements: dict
history:
  description: The site user's history file, where every attempt is recorded.
  returned: always
  type: str
  sample: /home/orvane/Orvane_Data/history.jsonl
cmd:
  description: The last command line run.
  returned: when the program ran
  type: list
  elements: str
stderr:
  description: The program's standard error of the last run.
  returned: when the program ran
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvane.upgrader.plugins.module_utils.fleet import (
    REPORT_ARGUMENTS, FleetError, check_max_failures, device_results, failure_message, fleet_command,
    incompatible_warning, no_summary_message, parse_json_lines, planned_writes, run_changed,
    summary_problem, target_lines, version_diff)
from ansible_collections.orvane.upgrader.plugins.module_utils.site import (
    history_path, resolve_upgrader, targets_file_for)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            address=dict(type='str'),
            targets=dict(type='list', elements='str'),
            targets_file=dict(type='path'),
            bin=dict(type='path'),
            web=dict(type='path'),
            bi2=dict(type='path'),
            i2c_address=dict(type='int'),
            jobs=dict(type='int'),
            force=dict(type='bool', default=False),
            allow_downgrade=dict(type='bool', default=False),
            restart_timeout=dict(type='int'),
            canary=dict(type='int'),
            max_failures=dict(type='str'),
            manifest=dict(type='path'),
            require_signature=dict(type='bool', default=False),
            upgrader=dict(type='str', default='orvane-upgrader'),
            **REPORT_ARGUMENTS
        ),
        required_one_of=[('address', 'targets', 'targets_file'), ('bin', 'web', 'bi2')],
        mutually_exclusive=[('address', 'targets', 'targets_file')],
        required_together=[('bi2', 'i2c_address')],
        supports_check_mode=True,
    )
    params = dict(module.params)
    result = dict(changed=False, history=history_path())

    for name, low, high in (('i2c_address', 8, 119), ('jobs', 1, 64),
                            ('restart_timeout', 1, 3600), ('canary', 1, None)):
        value = params.get(name)
        if value is not None and (value < low or (high is not None and value > high)):
            module.fail_json(msg='%s must be %s' % (
                name, 'from %d to %d' % (low, high) if high is not None else 'at least %d' % low), **result)
    try:
        if params.get('max_failures') is not None:
            check_max_failures(params['max_failures'])
        targets_path = params.get('targets_file') or targets_file_for(
            module.tmpdir, target_lines(params.get('address'), params.get('targets')))
    except FleetError as e:
        module.fail_json(msg=str(e), **result)
    params['upgrader'] = resolve_upgrader(module, params.get('upgrader'))

    def run(plan):
        command = fleet_command(params, targets_path, plan)
        rc, stdout, stderr = module.run_command(command)
        result.update(rc=rc, cmd=command, stderr=stderr)
        summary, events = parse_json_lines(stdout)
        if summary is None:
            module.fail_json(msg=no_summary_message(rc, stdout, stderr), stdout=stdout, **result)
        devices = device_results(summary, events)
        result.update(summary=summary, results=devices)
        return devices

    plan = run(plan=True)
    writes = planned_writes(plan)
    if module.check_mode or not writes:
        result['changed'] = bool(writes)
        devices = plan
    else:
        devices = run(plan=False)
        result['plan'] = plan
        result['changed'] = run_changed(devices)
    if module._diff:
        result['diff'] = version_diff(devices, plan=devices is plan)
    warning = incompatible_warning(devices)
    if warning:
        module.warn(warning)
    message = ' '.join(text for text in (failure_message(devices), summary_problem(result['summary'])) if text)
    if message:
        module.fail_json(msg=message, **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
