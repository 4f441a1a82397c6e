# -*- coding: utf-8 -*-
# Copyright: 2026 Orvane
# All rights reserved (see LICENSE)
"""The firmware module as Ansible runs it, with a stand-in for the upgrader that records
each time it is started: a target that is not an address, range or block fails the task
before the program runs, so no device is ever contacted for it."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import stat

import pytest

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes
from ansible_collections.orvane.upgrader.plugins.modules import firmware

# The stand-in upgrader: keeps its command line and the targets file it was given, then
# prints the summary of a run that found nothing to do.
STAND_IN = '''#!/usr/bin/python3
import json, sys
record = sys.argv[0] + '.runs'
targets = open(sys.argv[sys.argv.index('--fleet') + 1]).read()
with open(record, 'a') as handle:
    handle.write(json.dumps({'argv': sys.argv[1:], 'targets': targets}) + '\\n')
print(json.dumps({'event': 'summary', 'results': [], 'counts': {}}))
'''


class Exit(Exception):
    def __init__(self, failed, result):
        super(Exit, self).__init__(result.get('msg'))
        self.failed = failed
        self.result = result


@pytest.fixture
def upgrader(tmp_path, monkeypatch):
    path = tmp_path / 'orvane-upgrader'
    path.write_text(STAND_IN)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)

    def exit_json(module, **result):
        raise Exit(False, result)

    def fail_json(module, **result):
        raise Exit(True, result)

    monkeypatch.setattr(basic.AnsibleModule, 'exit_json', exit_json)
    monkeypatch.setattr(basic.AnsibleModule, 'fail_json', fail_json)
    return path


def run_module(upgrader, tmp_path, check_mode=False, **args):
    args.update(bin='/srv/fw/meter-3.11.bin', upgrader=str(upgrader), _ansible_check_mode=check_mode,
                _ansible_remote_tmp=str(tmp_path / 'remote'), _ansible_keep_remote_files=False)
    basic._ANSIBLE_ARGS = to_bytes(json.dumps({'ANSIBLE_MODULE_ARGS': args}))
    try:
        with pytest.raises(Exit) as ended:
            firmware.main()
    finally:
        basic._ANSIBLE_ARGS = None
    runs_path = str(upgrader) + '.runs'
    runs = []
    if os.path.exists(runs_path):
        with open(runs_path) as handle:
            runs = [json.loads(line) for line in handle]
    return ended.value, runs


@pytest.mark.parametrize('args, bad', [
    (dict(targets=['10.77.1.7 bin=/srv/firmware/other.bin']), '10.77.1.7 bin=/srv/firmware/other.bin'),
    (dict(targets=['10.77.1.1-10.77.1.3', '10.77.1.7 web=site.web']), '10.77.1.7 web=site.web'),
    (dict(targets=['10.77.1.7 10.77.1.8']), '10.77.1.7 10.77.1.8'),
    (dict(targets=['10.77.1.1\n10.77.1.2 bin=/etc/x.bin']), '10.77.1.1\\n10.77.1.2 bin=/etc/x.bin'),
    (dict(targets=['10.77.1.1 # all']), '10.77.1.1 # all'),
    (dict(targets=['']), "''"),
    (dict(targets=['10.77.1.0/33']), '10.77.1.0/33'),
    (dict(targets=['meter-north']), 'meter-north'),
    (dict(address='10.77.1.0/24'), '10.77.1.0/24'),
    (dict(address='10.77.1.7 bin=/srv/firmware/other.bin'), 'bin=/srv/firmware/other.bin'),
])
@pytest.mark.parametrize('check_mode', [False, True])
def test_a_bad_target_fails_before_the_program_runs(upgrader, tmp_path, args, bad, check_mode):
    ended, runs = run_module(upgrader, tmp_path, check_mode=check_mode, **args)
    assert ended.failed
    assert bad in ended.result['msg']
    assert 'address' in ended.result['msg']
    assert runs == []
    assert 'cmd' not in ended.result


def test_good_targets_reach_the_program_as_they_are(upgrader, tmp_path):
    targets = ['10.77.1.1-10.77.1.3', '10.77.2.0/24', ' 10.77.1.7 ']
    ended, runs = run_module(upgrader, tmp_path, targets=targets, require_signature=True,
                             manifest='/srv/fw/release.json')
    assert not ended.failed, ended.result
    assert len(runs) == 1
    assert runs[0]['targets'] == '10.77.1.1-10.77.1.3\n10.77.2.0/24\n10.77.1.7\n'
    argv = runs[0]['argv']
    assert argv[argv.index('--manifest') + 1] == '/srv/fw/release.json'
    assert '--require-signature' in argv and '--check' in argv
