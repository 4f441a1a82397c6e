# -*- coding: utf-8 -*-
# Copyright: 2026 Orvane
# All rights reserved (see LICENSE)
"""The module's own logic: command lines from options, JSON lines into results, the
failure message and its advice on retrying."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json

import pytest

from ansible_collections.orvane.upgrader.plugins.module_utils.fleet import (
    FleetError, check_max_failures, device_results, failure_message, fleet_command,
    incompatible_warning, listing_devices, listing_i2c_devices, no_summary_message,
    parse_json_lines, planned_writes, run_changed, scan_command, summary_problem, target_lines,
    version_diff)


def options(**given):
    params = dict(address=None, targets=None, targets_file=None, bin=None, web=None, bi2=None,
                  i2c_address=None, jobs=None, force=False, allow_downgrade=False,
                  restart_timeout=None, canary=None, max_failures=None, manifest=None,
                  require_signature=False, upgrader='/usr/bin/orvane-upgrader', site=None,
                  metrics_file=None, mqtt_broker=None, publish=True)
    params.update(given)
    return params


@pytest.mark.parametrize('given, plan, expected', [
    (dict(bin='/fw/gw.bin'), True,
     ['--fleet', 'T', '-B', '/fw/gw.bin', '--skip-current', '--no-downgrade', '--check', '--json']),
    (dict(bin='/fw/gw.bin'), False,
     ['--fleet', 'T', '-B', '/fw/gw.bin', '--skip-current', '--no-downgrade', '--json']),
    (dict(bin='/b.bin', web='/w.web', bi2='/s.bi2', i2c_address=80, jobs=4, force=True,
          allow_downgrade=True, restart_timeout=120), False,
     ['--fleet', 'T', '-B', '/b.bin', '-W', '/w.web', '-B2', '/s.bi2', '-I2CA', '80', '--jobs', '4',
      '--force', '--allow-downgrade', '--restart-timeout', '120', '--json']),
    # The rollout options shape the writing run only; the plan never gets them.
    (dict(bin='/b.bin', canary=2, max_failures='10%'), False,
     ['--fleet', 'T', '-B', '/b.bin', '--skip-current', '--no-downgrade', '--canary', '2',
      '--max-failures', '10%', '--json']),
    (dict(bin='/b.bin', canary=2, max_failures='3'), True,
     ['--fleet', 'T', '-B', '/b.bin', '--skip-current', '--no-downgrade', '--check', '--json']),
    # The signature options go to the plan and to the upgrade.
    (dict(bin='/r/b.bin', manifest='/r/release.json', require_signature=True), True,
     ['--fleet', 'T', '-B', '/r/b.bin', '--skip-current', '--no-downgrade', '--manifest',
      '/r/release.json', '--require-signature', '--check', '--json']),
    (dict(bin='/r/b.bin', require_signature=True), False,
     ['--fleet', 'T', '-B', '/r/b.bin', '--skip-current', '--no-downgrade', '--require-signature',
      '--json']),
    (dict(bi2='/s.bi2', i2c_address=8), True,
     ['--fleet', 'T', '-B2', '/s.bi2', '-I2CA', '8', '--skip-current', '--no-downgrade', '--check',
      '--json']),
    # The reports: the site's name, the metrics file and the broker, to both runs.
    (dict(bin='/b.bin', site='north', metrics_file='/var/lib/prometheus/node-exporter/o.prom',
          mqtt_broker='10.0.0.5:1883'), True,
     ['--fleet', 'T', '-B', '/b.bin', '--skip-current', '--no-downgrade', '--check', '--site', 'north',
      '--metrics-file', '/var/lib/prometheus/node-exporter/o.prom', '--mqtt-broker', '10.0.0.5:1883',
      '--json']),
    (dict(bin='/b.bin', publish=False), False,
     ['--fleet', 'T', '-B', '/b.bin', '--skip-current', '--no-downgrade', '--no-publish', '--json']),
])
def test_fleet_command_from_options(given, plan, expected):
    command = fleet_command(options(**given), 'T', plan)
    assert command[0] == '/usr/bin/orvane-upgrader'
    assert command[1:] == expected


def test_fleet_command_refuses_a_bad_max_failures():
    for bad in ('ten', '-1', '5 %', '%', '1;rm'):
        with pytest.raises(FleetError):
            fleet_command(options(bin='/b.bin', max_failures=bad), 'T', False)
    assert check_max_failures(' 12.5% ') == '12.5%'


def test_scan_commands():
    assert scan_command('up') == ['up', '--scan', '--json']
    assert scan_command('up', targets_path='/t') == ['up', '--scan', '--targets', '/t', '--json']
    assert scan_command('up', gateway='10.77.1.1') == ['up', '--scan-i2c', '10.77.1.1', '--json']
    assert scan_command('up', '/t', params=dict(site='south', metrics_file='/m.prom', publish=True)) == [
        'up', '--scan', '--targets', '/t', '--site', 'south', '--metrics-file', '/m.prom', '--json']


def test_target_lines():
    assert target_lines(address='10.77.1.1') == ['10.77.1.1']
    assert target_lines(targets=[' 10.77.1.1-10.77.1.4', '10.77.2.0/24', '10.77.1.6']) == [
        '10.77.1.1-10.77.1.4', '10.77.2.0/24', '10.77.1.6']
    # One entry is one target of the targets file: an entry cannot add files of its own,
    # lines or comments.
    for bad in ([], [''], ['10.77.1.1\n10.77.1.2 bin=/etc/x.bin'], ['10.77.1.1 # all'],
                ['10.77.1.6 bin=gw.bin'], ['10.77.1.1-10.77.1.4 i2ca=80'], ['256.1.1.1'],
                ['10.77.1.1-'], ['10.77.1.1\n']):
        with pytest.raises(FleetError):
            target_lines(targets=bad)


def version(text):
    major, minor = text.split('.')
    return {'number': int(major) * 65536 + int(minor), 'text': text}


def summary_entry(ip, result, before='3.10', after=None, reason='', name=None):
    return {'ip': ip, 'name': name, 'mac': '00-1A-2B-3C-4D-0%s' % ip[-1], 'type': version('18.3'),
            'from': version(before) if before else None,
            'to': version(after or before) if before else None,
            'result': result, 'reason': reason, 'seconds': 1.5}


def result_event(ip, result, written, activated, file_version='3.11'):
    return {'event': 'result', 'ip': ip, 'mode': 'upgrade', 'result': result, 'written': written,
            'activated': activated, 'i2c': None,
            'network': {'fileVersion': version(file_version), 'from': version('3.10')}}


def output(entries, events, noise=()):
    lines = list(noise)
    lines += [json.dumps({'event': 'stage', 'ip': e['ip'], 'stage': 'starting', 'seconds': 0}) for e in entries]
    lines += [json.dumps(event) for event in events]
    lines.append(json.dumps({'event': 'summary', 'mode': 'upgrade', 'devices': len(entries),
                             'exitCode': 0, 'results': entries}))
    return '\n'.join(lines) + '\n'


def test_json_lines_turned_into_results():
    stdout = output(
        [summary_entry('10.77.1.1', 'upgraded', after='3.11', name='Gateway one'),
         summary_entry('10.77.1.2', 'current', before='3.11'),
         summary_entry('10.77.1.3', 'unreachable', before=None, reason='No device connected at IP address: 10.77.1.3')],
        [result_event('10.77.1.1', 'upgraded', True, True),
         result_event('10.77.1.2', 'current', False, False)],
        noise=['not json', '[1, 2]', '{"broken": '])
    summary, events = parse_json_lines(stdout)
    assert summary['devices'] == 3
    devices = device_results(summary, events)
    assert [d['address'] for d in devices] == ['10.77.1.1', '10.77.1.2', '10.77.1.3']
    assert devices[0] == {'address': '10.77.1.1', 'name': 'Gateway one', 'mac': '00-1A-2B-3C-4D-01',
                          'type': '18.3', 'before': '3.10', 'after': '3.11', 'target': '3.11',
                          'result': 'upgraded', 'reason': '', 'written': True, 'activated': True, 'lock_unusable': False,
                          'seconds': 1.5}
    assert devices[1]['written'] is False and devices[1]['after'] == '3.11'
    # A device without a result line (never reached) has nothing written or activated.
    assert devices[2]['before'] is None and devices[2]['written'] is False
    assert devices[2]['activated'] is False and devices[2]['type'] == '18.3'
    assert run_changed(devices)
    assert not run_changed(devices[1:])


def test_a_run_without_summary_is_told_by_its_stderr():
    summary, events = parse_json_lines('{"event": "stage", "ip": "10.77.1.1"}\n')
    assert summary is None and events == {}
    message = no_summary_message(2, '', 'targets.txt line 3: not an address\n')
    assert message == ('orvane-upgrader ended with exit code 2 and printed no summary: '
                       'targets.txt line 3: not an address')
    refused = json.dumps({'event': 'result', 'result': 'refused', 'reason': '--jobs must be 1 to 64'})
    assert '--jobs must be 1 to 64' in no_summary_message(2, refused, '')
    assert 'printed nothing on standard error' in no_summary_message(127, '', '')


def test_plan_changes_only_where_it_would_write_and_its_diff():
    summary, events = parse_json_lines(output(
        [summary_entry('10.77.1.1', 'checked'), summary_entry('10.77.1.2', 'current', before='3.11')],
        [result_event('10.77.1.1', 'checked', False, False),
         result_event('10.77.1.2', 'current', False, False)]))
    plan = device_results(summary, events)
    assert [d['address'] for d in planned_writes(plan)] == ['10.77.1.1']
    diff = version_diff(plan, plan=True)
    assert diff['before'] == '10.77.1.1 3.10\n10.77.1.2 3.11\n'
    assert diff['after'] == '10.77.1.1 3.11\n10.77.1.2 3.11\n'
    second = [dict(d, result='current', before='3.11', after='3.11') for d in plan]
    assert planned_writes(second) == []
    assert failure_message(second) is None


def device(address, result, activated=False, name=None, reason='', lock_unusable=False):
    return {'address': address, 'name': name, 'result': result, 'reason': reason,
            'activated': activated, 'written': activated, 'lock_unusable': lock_unusable}


@pytest.mark.parametrize('devices, expected', [
    ([device('10.77.1.1', 'upgraded', True), device('10.77.1.2', 'current')], None),
    ([device('10.77.1.1', 'upgraded', True),
      device('10.77.1.2', 'failed', name='Meter two', reason='The readback differs from the file.')],
     '1 of 2 devices did not upgrade: 10.77.1.2 (Meter two) failed: The readback differs from the '
     'file. Nothing was activated on it: a retry is safe.'),
    ([device('10.77.1.2', 'unreachable', reason='No device connected at IP address: 10.77.1.2'),
      device('10.77.1.3', 'busy')],
     '2 of 2 devices did not upgrade: 10.77.1.2 unreachable: No device connected at IP address: '
     '10.77.1.2; 10.77.1.3 busy. Nothing was activated on them: a retry is safe.'),
    ([device('10.77.1.1', 'unconfirmed', True, reason='no answer after the restart'),
      device('10.77.1.2', 'failed')],
     '2 of 2 devices did not upgrade: 10.77.1.1 unconfirmed: no answer after the restart; 10.77.1.2 '
     'failed. Not safe to retry blindly: 10.77.1.1 was activated; read its version first '
     '(orvane.upgrader.firmware_info, or orvane-upgrader --verify) and retry only where the old '
     'firmware still runs.'),
    ([device('10.77.1.2', 'failed', lock_unusable=True,
             reason='the device could not be locked (repair: sudo rm /run/lock/x.lock)'),
      device('10.77.1.3', 'busy')],
     '2 of 2 devices did not upgrade: 10.77.1.2 failed: the device could not be locked (repair: sudo '
     'rm /run/lock/x.lock); 10.77.1.3 busy. Nothing was activated, but a retry fails the same way '
     'until the lock file of 10.77.1.2 is repaired on the site host as the reason says.'),
])
def test_failure_message_names_devices_and_retry_safety(devices, expected):
    assert failure_message(devices) == expected


def test_incompatible_is_a_warning_not_a_failure():
    devices = [device('10.77.1.4', 'incompatible', reason='downgrade 3.13 → 3.12: refused')]
    assert failure_message(devices) is None
    assert incompatible_warning(devices) == (
        'left alone (incompatible, nothing written): 10.77.1.4: downgrade 3.13 → 3.12: refused')
    assert incompatible_warning([device('10.77.1.1', 'current')]) is None


def test_listings():
    lan = json.dumps([{'mac': '00-1A-2B-3C-4D-01', 'ip': '10.77.1.1', 'type': version('1.3'),
                       'fw': version('3.11'), 'hw': None, 'name': 'Gateway one'}])
    assert listing_devices(lan) == [{'address': '10.77.1.1', 'mac': '00-1A-2B-3C-4D-01',
                                     'name': 'Gateway one', 'type': '1.3', 'firmware': '3.11',
                                     'hardware': None}]
    bus = json.dumps([{'i2cAddress': 80, 'type': None, 'fw': None, 'hw': None, 'name': None}])
    assert listing_i2c_devices(bus) == [{'i2c_address': 80, 'name': None, 'type': None,
                                         'firmware': None, 'hardware': None}]
    for bad in ('', '{"ip": "10.77.1.1"}', 'refused'):
        with pytest.raises(FleetError):
            listing_devices(bad)


def test_a_summary_that_hit_a_limit_or_was_stopped_fails_the_run():
    assert summary_problem({'limitHit': False, 'stopped': False, 'warnings': []}) is None
    assert summary_problem({'limitHit': True, 'stopped': False,
                            'warnings': ['warning: MAC 00-1A is claimed by 10.77.1.1, 10.77.1.2',
                                         'limit: replies still arriving when the reply wait ended']}) == (
        'the probe hit a limit, so devices may be missing from the run: '
        'limit: replies still arriving when the reply wait ended')
    assert summary_problem({'limitHit': False, 'stopped': True}) == 'the run was stopped by a signal before its end'
