# -*- coding: utf-8 -*-
# Copyright: 2026 Orvane
# All rights reserved (see LICENSE)
"""The rollout report: site statuses after a stopped rollout, devices, and the CSV."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import csv
import io

import pytest

from ansible_collections.orvane.upgrader.plugins.filter.rollout import rollout_csv, rollout_report, target_problems


def record(phase, status, results=(), msg='', changed=False):
    return {'orvane_site_report': {'phase': phase, 'status': status, 'changed': changed, 'msg': msg,
                                   'counts': {}, 'results': list(results),
                                   'history': '/home/orvane/Orvane_Data/history.jsonl'}}


def device(address, result, reason=''):
    return {'address': address, 'name': 'Meter, "east"', 'mac': None, 'type': '18.3', 'before': '3.10',
            'after': '3.10', 'target': '3.11', 'result': result, 'reason': reason, 'written': True,
            'activated': False, 'seconds': 0.8}


def test_a_stopped_rollout_reports_every_site():
    hostvars = {
        'north': record('rollout', 'failed', [device('10.77.1.1', 'failed', 'The readback differs.')],
                        msg='1 of 1 devices did not upgrade'),
        'south': record('plan', 'done', [device('10.77.1.1', 'checked')]),
        'east': record('plan', 'unreachable', msg='ssh: connect to host refused'),
        'west': {},
    }
    report = rollout_report(hostvars, ['north', 'south', 'east', 'west'], 'rollout')
    assert [(s['site'], s['status']) for s in report['sites']] == [
        ('north', 'failed'), ('south', 'not started'), ('east', 'unreachable'), ('west', 'not started')]
    assert report['sites'][0]['history'] == 'north/history.jsonl'
    # Both sites' devices on the same addresses stay apart, each with its site.
    assert [(d['site'], d['address'], d['result']) for d in report['devices']] == [
        ('north', '10.77.1.1', 'failed'), ('south', '10.77.1.1', 'checked')]
    # The plan's own report calls a planned site done.
    planned = rollout_report(hostvars, ['south'], 'plan')
    assert planned['sites'][0]['status'] == 'done'

    rows = list(csv.reader(io.StringIO(rollout_csv(report))))
    assert rows[0][:4] == ['site', 'phase', 'site_status', 'address']
    assert rows[1][:5] == ['north', 'rollout', 'failed', '10.77.1.1', 'Meter, "east"']
    assert rows[1][9:13] == ['failed', 'The readback differs.', 'true', 'false']
    assert rows[2][:3] == ['south', 'plan', 'not started']
    assert rows[3] == ['east', 'plan', 'unreachable', '', '', '', '', '', '', 'unreachable',
                       'ssh: connect to host refused', '', '', '']
    assert rows[4][:3] == ['west', 'none', 'not started']
    assert len(rows) == 5


@pytest.mark.parametrize('targets, option, named', [
    (['10.77.1.1-10.77.1.40', '10.77.2.0/24', '10.77.1.7'], 'targets', []),
    (['10.77.1.1', '10.77.1.7 bin=/srv/firmware/other.bin'], 'targets', ['10.77.1.7 bin=/srv/firmware/other.bin']),
    (['10.77.1.1 # north', '10.77.1.2\n10.77.1.3'], 'targets', ['10.77.1.1 # north', '10.77.1.2\\n10.77.1.3']),
    ('10.77.1.1-10.77.1.40', 'targets', ['give a list']),
    ('10.77.1.5', 'address', []),
    ('10.77.1.5 web=site.web', 'address', ['10.77.1.5 web=site.web']),
])
def test_target_problems_name_each_bad_entry(targets, option, named):
    """The rollout's check on the controller, before a site host is contacted."""
    problems = target_problems(targets, option)
    assert len(problems) == len(named)
    for problem, text in zip(problems, named):
        assert problem.startswith(option + ': ') and text in problem
