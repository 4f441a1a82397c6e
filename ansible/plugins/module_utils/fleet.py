# -*- coding: utf-8 -*-
# Copyright: 2026 Orvane
# All rights reserved (see LICENSE)
"""The upgrader's command lines and its JSON output, for the collection's modules.

Everything here is plain Python without Ansible objects, so that the unit tests drive
it directly: the modules only glue it to AnsibleModule.
"""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import re

# Results of a fleet run after which a device is not where the rollout wants it: the
# module fails on any of them, so that serial batches and max_fail_percentage stop the
# rollout. "incompatible" (a refused downgrade or a file for another device) wrote
# nothing and is left to the caller: it becomes a warning.
FAILING_RESULTS = ('failed', 'unreachable', 'unconfirmed', 'busy', 'cancelled',
                   'file-refused', 'refused')
# The plan's result of a device that an upgrade would write.
PLANNED_WRITE = 'checked'

MAX_FAILURES_PATTERN = re.compile(r'^(?:[0-9]+|[0-9]+(?:\.[0-9]+)?%)$')


class FleetError(Exception):
    """A problem with the module's options or with the program's output."""


_OCTET = r'(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])'
_ADDRESS = r'%s(?:\.%s){3}' % (_OCTET, _OCTET)
ADDRESS_PATTERN = re.compile(r'\A%s\Z' % _ADDRESS)
# One target of a targets file as the collection writes it: an address, a range of full
# addresses or a CIDR block, nothing after it. A targets file line may also name files of
# its own (bin=...): a target given to a module never may, so that every device of a run
# gets the files the task names.
TARGET_PATTERN = re.compile(r'\A%s(?:-%s|/(?:3[0-2]|[12]?[0-9]))?\Z' % (_ADDRESS, _ADDRESS))
TARGET_FORMS = 'an IPv4 address (10.77.1.5), a range (10.77.1.1-10.77.1.9) or a CIDR block (10.77.2.0/24)'


def target_problem(entry, option='targets'):
    """None when the entry is one target the modules accept, otherwise why not (naming it)."""
    text = str(entry).strip(' \t')
    pattern = ADDRESS_PATTERN if option == 'address' else TARGET_PATTERN
    if pattern.match(text):
        return None
    forms = 'an IPv4 address (10.77.1.5)' if option == 'address' else TARGET_FORMS
    return '%s: %r is not %s: nothing else (file names, key=value, comments, more lines) may be given' % (
        option, entry, forms)


def target_lines(address=None, targets=None):
    """The lines of a targets file for one address or a list of targets.

    Raises FleetError naming the first entry that is not an address, range or block."""
    option = 'address' if address else 'targets'
    entries = [address] if address else list(targets or [])
    if not entries:
        raise FleetError('no target: give address, targets or targets_file')
    lines = []
    for entry in entries:
        problem = target_problem(entry, option)
        if problem:
            raise FleetError(problem)
        lines.append(str(entry).strip(' \t'))
    return lines


def check_max_failures(value):
    """N or P% (the fleet's --max-failures); returns the value or raises FleetError."""
    text = str(value).strip()
    if not MAX_FAILURES_PATTERN.match(text):
        raise FleetError('max_failures must be a count (3) or a percentage (10%%), not %r' % (text,))
    return text


def fleet_command(params, targets_path, plan):
    """The upgrader's command line for a fleet run of the targets file.

    plan: True for the plan (--check, writes nothing), False for the upgrade. The safety
    options are always explicit (--skip-current / --force, --no-downgrade /
    --allow-downgrade), so that a configuration file on the site host cannot change what a
    rollout does. The signature options go to both runs: the plan refuses a file the upgrade
    would refuse. canary and max_failures shape the writing run only.
    """
    command = [params.get('upgrader') or 'orvane-upgrader', '--fleet', targets_path]
    if params.get('bin'):
        command += ['-B', params['bin']]
    if params.get('web'):
        command += ['-W', params['web']]
    if params.get('bi2'):
        command += ['-B2', params['bi2']]
    if params.get('i2c_address') is not None:
        command += ['-I2CA', str(params['i2c_address'])]
    if params.get('jobs') is not None:
        command += ['--jobs', str(params['jobs'])]
    command.append('--force' if params.get('force') else '--skip-current')
    command.append('--allow-downgrade' if params.get('allow_downgrade') else '--no-downgrade')
    if params.get('restart_timeout') is not None:
        command += ['--restart-timeout', str(params['restart_timeout'])]
    if params.get('manifest'):
        command += ['--manifest', params['manifest']]
    if params.get('require_signature'):
        command.append('--require-signature')
    if plan:
        command.append('--check')
    else:
        if params.get('canary') is not None:
            command += ['--canary', str(params['canary'])]
        if params.get('max_failures') is not None:
            command += ['--max-failures', check_max_failures(params['max_failures'])]
    command += report_options(params)
    command.append('--json')
    return command


# The modules' options of the reports (documented by the doc fragment orvane.upgrader.reports).
REPORT_ARGUMENTS = dict(
    site=dict(type='str'),
    metrics_file=dict(type='path'),
    mqtt_broker=dict(type='str'),
    publish=dict(type='bool', default=True),
)


def report_options(params):
    """Where the run reports beyond its output: the site's name (--site), the Prometheus
    metrics file (--metrics-file) and the MQTT broker (--mqtt-broker, or --no-publish when
    publish is false); an option left unset keeps the site host's configuration."""
    options = []
    if params.get('site'):
        options += ['--site', params['site']]
    if params.get('metrics_file'):
        options += ['--metrics-file', params['metrics_file']]
    if params.get('mqtt_broker'):
        options += ['--mqtt-broker', params['mqtt_broker']]
    if params.get('publish') is False:
        options.append('--no-publish')
    return options


def scan_command(upgrader, targets_path=None, gateway=None, params=None):
    """The listing: --scan (optionally of a targets file) or --scan-i2c of a gateway, with
    the report options of params."""
    command = [upgrader or 'orvane-upgrader']
    if gateway:
        command += ['--scan-i2c', gateway]
    else:
        command.append('--scan')
        if targets_path:
            command += ['--targets', targets_path]
    command += report_options(params or {})
    command.append('--json')
    return command


def parse_json_lines(stdout):
    """The JSON lines of a --json fleet run: (summary or None, {ip: last result event}).

    A line that is not a JSON object is passed over: the run's verdict is its summary.
    """
    summary = None
    results = {}
    for line in (stdout or '').splitlines():
        line = line.strip()
        if not line.startswith('{'):
            continue
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if not isinstance(event, dict):
            continue
        kind = event.get('event')
        if kind == 'summary':
            summary = event
        elif kind == 'result' and event.get('ip'):
            results[event['ip']] = event
    return summary, results


def refusal_reason(stdout):
    """The reason of a refused command line (its only JSON line), or None."""
    for line in (stdout or '').splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if isinstance(event, dict) and event.get('event') == 'result' and event.get('reason'):
            return event['reason']
    return None


def value_text(value):
    """The text of a {"number", "text"} value, None when unknown."""
    if isinstance(value, dict):
        return value.get('text')
    return None


def file_version(event):
    """The version of the file the run's result event names (network first, then I2C)."""
    for part in ('network', 'i2c'):
        section = event.get(part)
        if isinstance(section, dict) and value_text(section.get('fileVersion')):
            return value_text(section.get('fileVersion'))
    return None


def device_results(summary, events):
    """One entry per device of the summary, in the order of the targets."""
    devices = []
    for entry in (summary or {}).get('results') or []:
        if not isinstance(entry, dict):
            continue
        address = entry.get('ip')
        event = events.get(address) or {}
        devices.append({
            'address': address,
            'name': entry.get('name'),
            'mac': entry.get('mac'),
            'type': value_text(entry.get('type')),
            'before': value_text(entry.get('from')),
            'after': value_text(entry.get('to')),
            'target': file_version(event),
            'result': entry.get('result'),
            'reason': entry.get('reason') or '',
            'written': bool(event.get('written', False)),
            'activated': bool(event.get('activated', False)),
            'lock_unusable': bool(event.get('lockUnusable', False)),
            'seconds': entry.get('seconds'),
        })
    return devices


def planned_writes(devices):
    """The devices that an upgrade would write, by the plan's results."""
    return [device for device in devices if device['result'] == PLANNED_WRITE]


def run_changed(devices):
    """Whether an upgrade changed anything: a device written or upgraded."""
    return any(device['written'] or device['result'] == 'upgraded' for device in devices)


def device_label(device):
    name = device.get('name')
    return '%s (%s)' % (device['address'], name) if name else device['address']


def failure_message(devices):
    """None when every device ended where a rollout may go on; otherwise the message.

    It names each device that did not, and says whether running the same task again is
    safe: it is when nothing was activated on them (their firmware is as it was); a device
    that was activated and then not confirmed must be looked at before any retry.
    """
    bad = [device for device in devices if device['result'] in FAILING_RESULTS]
    if not bad:
        return None
    described = []
    for device in bad:
        text = '%s %s' % (device_label(device), device['result'])
        if device['reason']:
            text += ': %s' % device['reason']
        described.append(text)
    activated = [device for device in bad if device['activated']]
    locked_out = [device for device in bad if device.get('lock_unusable')]
    if activated:
        advice = ('Not safe to retry blindly: %s %s activated; read %s version first '
                  '(orvane.upgrader.firmware_info, or orvane-upgrader --verify) and retry '
                  'only where the old firmware still runs.'
                  % (', '.join(device_label(device) for device in activated),
                     'was' if len(activated) == 1 else 'were',
                     'its' if len(activated) == 1 else 'their'))
    elif locked_out:
        # A lock file the site host cannot use fails every retry the same way until it is
        # repaired (each reason names the command).
        advice = ('Nothing was activated, but a retry fails the same way until the lock file of %s is '
                  'repaired on the site host as the reason says.'
                  % ', '.join(device_label(device) for device in locked_out))
    else:
        advice = 'Nothing was activated on %s: a retry is safe.' % ('it' if len(bad) == 1 else 'them')
    listed = '; '.join(described)
    if not listed.endswith('.'):
        listed += '.'
    return '%d of %d devices did not upgrade: %s %s' % (len(bad), len(devices), listed, advice)


def summary_problem(summary):
    """What makes a run's summary untrustworthy for a rollout, or None: a probe that hit a
    limit (devices may be missing from the run) or a run stopped by a signal."""
    problems = []
    if summary.get('limitHit'):
        said = '; '.join(str(line) for line in summary.get('warnings') or [] if str(line).startswith('limit'))
        problems.append('the probe hit a limit, so devices may be missing from the run%s'
                        % (': ' + said if said else ''))
    if summary.get('stopped'):
        problems.append('the run was stopped by a signal before its end')
    return '; '.join(problems) or None


def incompatible_warning(devices):
    """A warning naming the devices that were left alone as incompatible, or None."""
    left = [device for device in devices if device['result'] == 'incompatible']
    if not left:
        return None
    return 'left alone (incompatible, nothing written): %s' % '; '.join(
        '%s: %s' % (device_label(device), device['reason'] or 'incompatible') for device in left)


def version_diff(devices, plan):
    """Ansible's diff of the devices' versions: before and after, one device a line.

    For a plan the after side is the file's version where the plan would write.
    """
    before = []
    after = []
    for device in devices:
        old = device['before'] or '-'
        if plan and device['result'] == PLANNED_WRITE:
            new = device['target'] or '?'
        else:
            new = device['after'] or old
        before.append('%s %s\n' % (device['address'], old))
        after.append('%s %s\n' % (device['address'], new))
    return {'before': ''.join(before), 'after': ''.join(after),
            'before_header': 'versions before', 'after_header': 'versions after'}


def no_summary_message(rc, stdout, stderr):
    """The failure of a run that printed no summary: the program's own words."""
    reason = refusal_reason(stdout)
    said = (stderr or '').strip()
    if reason and reason not in said:
        said = (reason + ('\n' + said if said else '')).strip()
    return 'orvane-upgrader ended with exit code %s and printed no summary: %s' % (
        rc, said or 'it printed nothing on standard error')


def listing_devices(stdout):
    """The devices of a --scan --json listing (a JSON array), or raises FleetError."""
    return [dict(_identity(item), address=item.get('ip'), mac=item.get('mac'))
            for item in _json_array(stdout)]


def listing_i2c_devices(stdout):
    """The I2C devices of a --scan-i2c --json listing, or raises FleetError."""
    return [dict(_identity(item), i2c_address=item.get('i2cAddress')) for item in _json_array(stdout)]


def _identity(item):
    """What a listing says of any device: name, type and versions."""
    return {
        'name': item.get('name'),
        'type': value_text(item.get('type')),
        'firmware': value_text(item.get('fw')),
        'hardware': value_text(item.get('hw')),
    }


def _json_array(stdout):
    try:
        items = json.loads(stdout or '')
    except ValueError:
        raise FleetError('the listing is not JSON')
    if not isinstance(items, list):
        raise FleetError('the listing is not a JSON array')
    return [item for item in items if isinstance(item, dict)]
