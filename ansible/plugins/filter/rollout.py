# -*- coding: utf-8 -*-
# Copyright: 2026 Orvane
# All rights reserved (see LICENSE)
"""The rollout playbook's report: each site's outcome and each device's result.

hostvars | orvane.upgrader.rollout_report(hosts, phase) turns the orvane_site_report fact
of each site host into the sites and their devices; rollout_csv makes a CSV of it.
orvane_targets | orvane.upgrader.target_problems says why entries are not targets, so that
the playbook stops a site with bad targets on this machine, before its host is contacted.
"""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import csv
import io

from ansible_collections.orvane.upgrader.plugins.module_utils.fleet import target_problem

# The columns of the CSV report, one line per device.
CSV_COLUMNS = ('site', 'phase', 'site_status', 'address', 'name', 'mac', 'type', 'before',
               'after', 'result', 'reason', 'written', 'activated', 'seconds')


def site_status(record, phase):
    """A site's status in the report: done, failed, unreachable or not started."""
    if not record:
        return 'not started'
    status = record.get('status') or 'not started'
    if phase == 'rollout' and record.get('phase') == 'plan' and status == 'done':
        return 'not started'
    return status


def rollout_report(hostvars, hosts, phase):
    sites = []
    devices = []
    for host in hosts:
        try:
            record = hostvars[host].get('orvane_site_report') or {}
        except KeyError:
            record = {}
        sites.append({
            'site': host,
            'phase': record.get('phase', 'none'),
            'status': site_status(record, phase),
            'changed': bool(record.get('changed', False)),
            'msg': str(record.get('msg') or '').strip(),
            'counts': record.get('counts') or {},
            'history': '%s/history.jsonl' % host if record.get('history') else '',
        })
        for device in record.get('results') or []:
            entry = {'site': host, 'phase': record.get('phase', 'none')}
            entry.update(device)
            devices.append(entry)
    return {'phase': phase, 'sites': sites, 'devices': devices}


def _cell(value):
    if value is None:
        return ''
    if isinstance(value, bool):
        return 'true' if value else 'false'
    return str(value)


def rollout_csv(report):
    """The report as CSV: one line per device; a site without devices gets one line."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator='\n')
    writer.writerow(CSV_COLUMNS)
    statuses = dict((site['site'], site) for site in report.get('sites') or [])
    listed = set()
    for device in report.get('devices') or []:
        site = statuses.get(device['site'], {})
        listed.add(device['site'])
        row = dict(device, site_status=site.get('status', ''))
        writer.writerow([_cell(row.get(column)) for column in CSV_COLUMNS])
    for site in report.get('sites') or []:
        if site['site'] not in listed:
            writer.writerow([_cell(value) for value in (
                site['site'], site['phase'], site['status'], '', '', '', '', '', '',
                site['status'], site['msg'], '', '', '')])
    return out.getvalue()


def target_problems(targets, option='targets'):
    """Why entries are not targets the firmware module accepts: one message each, the same
    as the module's; an empty list when all are (a single address for option address)."""
    if option == 'address':
        targets = [targets]
    elif isinstance(targets, str) or not isinstance(targets, (list, tuple)):
        return ['%s: give a list of addresses, ranges and blocks, not %r' % (option, targets)]
    return [problem for problem in (target_problem(entry, option) for entry in targets) if problem]


class FilterModule(object):
    def filters(self):
        return {'rollout_report': rollout_report, 'rollout_csv': rollout_csv,
                'target_problems': target_problems}
