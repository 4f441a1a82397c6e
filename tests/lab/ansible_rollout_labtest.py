#!/usr/bin/python3
"""A rollout across two sites with the Ansible collection, in the network lab.

Run by tests/lab/netlab with --sites 2: this script runs in the controller namespace; each
site has a site host namespace (10.90.S.2) and behind it a device namespace with the SAME
device addresses 10.77.1.1 to 10.77.1.3. The test starts on each site host an sshd of its
own (Debian's openssh-server, on the site's address, with host and user keys made here, as
the current user, its configuration in a temporary folder) and on each device namespace a
simulator; the controller runs ansible-playbook with ansible/playbooks/rollout.yml.

  ORVANE_BIN_DIR      the build's bin folder (orvane-upgrader, orvane-devsim)
  ORVANE_SOURCE_DIR   the source tree (the collection and its playbook)
  ORVANE_LAB_REQUIRED=1: outside a lab this fails instead of being skipped (exit 77)

A tool that is missing (ansible-playbook, sshd, ssh-keygen) fails the test: it never skips.
"""

import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

# The waits of the real program in lab tests (tests/support/Lab.h, kLabTestWaits), with a
# longer flashing wait: here Ansible's processes share the machine with the simulators, and
# a simulator held up past a 600 ms wait answered with its old version once (the upgrader
# then rightly reported the device as not at the file's version). A device restart of
# 200 ms fits into it with room to spare.
LAB_WAITS = 'step=20,flash=2000,answer=3000,http=3000,ping=500'
FLASH_TIME_MS = 200
DEVICES = ['10.77.1.1', '10.77.1.2', '10.77.1.3']
SITES = ['north', 'south']

BIN_DIR = os.environ.get('ORVANE_BIN_DIR', '')
SOURCE_DIR = os.environ.get('ORVANE_SOURCE_DIR', '')
SSHD = '/usr/sbin/sshd'


def fail_setup(message):
    print('ansible_rollout_labtest: ' + message, file=sys.stderr)
    sys.exit(1)


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError('%s did not happen within %s s' % (what, seconds))


class Site(object):
    """One site: its host namespace with sshd, its device namespace with the simulator."""

    def __init__(self, index, name, host_ns, device_ns, work):
        self.index = index
        self.name = name
        self.host_ns = host_ns
        self.device_ns = device_ns
        self.address = '10.90.%d.2' % index
        self.dir = os.path.join(work, name)
        self.home = os.path.join(self.dir, 'home')
        self.locks = os.path.join(self.dir, 'locks')
        self.sim = None
        self.sshd = None
        self.record_path = None
        self.runs = 0
        for path in (self.home, self.locks):
            os.makedirs(path)
        self.host_key = os.path.join(self.dir, 'ssh_host_ed25519_key')
        subprocess.run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-C', name, '-f', self.host_key],
                       check=True)

    def known_hosts_line(self):
        with open(self.host_key + '.pub') as handle:
            key_type, key = handle.read().split()[:2]
        return '%s %s %s\n' % (self.address, key_type, key)

    def start_sshd(self, authorized_keys, user):
        config = os.path.join(self.dir, 'sshd_config')
        with open(config, 'w') as handle:
            handle.write('\n'.join([
                'ListenAddress %s:22' % self.address,
                'HostKey %s' % self.host_key,
                'PidFile %s' % os.path.join(self.dir, 'sshd.pid'),
                'AuthorizedKeysFile %s' % authorized_keys,
                'AllowUsers %s' % user,
                'PermitRootLogin prohibit-password',
                'PasswordAuthentication no',
                'KbdInteractiveAuthentication no',
                'UsePAM no',
                'StrictModes no',
                # The site user's home: the upgrader's history and Ansible's temporary files.
                'SetEnv HOME=%s LC_ALL=C.UTF-8' % self.home,
                'Subsystem sftp internal-sftp',
                '']))
        # sshd run by root wants its privilege separation folder /run/sshd: it gets one on a
        # private /run of its own mount namespace, so nothing of the machine is touched.
        command = ['ip', 'netns', 'exec', self.host_ns]
        if os.geteuid() == 0:
            command += ['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
                        'mount -t tmpfs -o mode=0755,size=1m orvane-sshd /run && mkdir -m 0755 /run/sshd '
                        '&& exec "$0" -D -e -f "$1"', SSHD, config]
        else:
            command += [SSHD, '-D', '-e', '-f', config]
        log = open(os.path.join(self.dir, 'sshd.log'), 'ab')
        self.sshd = subprocess.Popen(command, stdout=log, stderr=log)
        log.close()
        wait_for(lambda: self._sshd_listening() or self.sshd.poll() is not None, 10, '%s sshd listening' % self.name)
        if self.sshd.poll() is not None:
            with open(os.path.join(self.dir, 'sshd.log')) as handle:
                raise AssertionError('sshd of %s ended: %s' % (self.name, handle.read()))

    def _sshd_listening(self):
        out = subprocess.run(['ip', 'netns', 'exec', self.host_ns, 'ss', '-Htln', 'src', self.address],
                             capture_output=True, text=True).stdout
        return ':22' in out

    def start_simulator(self, faults=None):
        """A simulator with the three devices of this site, all at 3.10, and a new record."""
        self.stop_simulator()
        self.runs += 1
        devices = []
        for number, address in enumerate(DEVICES, start=1):
            device = {'address': address, 'type': '00120003', 'versionWord': '0201030A',
                      'mac': '00-1A-2B-3C-%02X-%02X' % (self.index, number),
                      'name': '%s meter %d' % (self.name.capitalize(), number),
                      'flashTimeMs': FLASH_TIME_MS}
            if faults and address in faults:
                device['faults'] = faults[address]
            devices.append(device)
        config = os.path.join(self.dir, 'devices-%d.json' % self.runs)
        with open(config, 'w') as handle:
            json.dump({'devices': devices}, handle)
        self.record_path = os.path.join(self.dir, 'record-%d.jsonl' % self.runs)
        ready = os.path.join(self.dir, 'ready-%d' % self.runs)
        log = open(os.path.join(self.dir, 'devsim.log'), 'ab')
        self.sim = subprocess.Popen(['ip', 'netns', 'exec', self.device_ns, os.path.join(BIN_DIR, 'orvane-devsim'),
                                     '--config', config, '--record', self.record_path, '--ready-file', ready],
                                    stdout=log, stderr=log)
        log.close()
        wait_for(lambda: os.path.exists(ready) or self.sim.poll() is not None, 10, '%s simulator ready' % self.name)
        if self.sim.poll() is not None:
            raise AssertionError('the simulator of %s ended at start' % self.name)

    def stop_simulator(self):
        if self.sim is not None:
            self.sim.terminate()
            self.sim.wait(10)
            self.sim = None

    def stop(self):
        self.stop_simulator()
        self.stop_sshd()

    def stop_sshd(self):
        if self.sshd is not None:
            self.sshd.terminate()
            self.sshd.wait(10)
            self.sshd = None

    def records(self):
        with open(self.record_path) as handle:
            return [json.loads(line) for line in handle if line.strip()]

    def upload_connections(self):
        return [r for r in self.records()
                if r.get('event') == 'connection' and r.get('port') == 8004 and r.get('state') == 'open']

    def flashed(self):
        return sorted(r['device'] for r in self.records() if r.get('event') == 'flashed')

    def history_path(self):
        return os.path.join(self.home, 'Orvane_Data', 'history.jsonl')


class RolloutTest(unittest.TestCase):
    """Each case starts both sites' simulators afresh (every device at 3.10)."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='orvane-ansible-')
        cls.user = subprocess.run(['id', '-un'], capture_output=True, text=True, check=True).stdout.strip()
        client_key = os.path.join(cls.work, 'id_ed25519')
        subprocess.run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-C', 'controller', '-f', client_key],
                       check=True)
        shutil.copy(client_key + '.pub', os.path.join(cls.work, 'authorized_keys'))
        host_ns = os.environ['ORV_LAB_SITE_NS'].split()
        device_ns = os.environ['ORV_LAB_SITE_DEVNS'].split()
        cls.sites = [Site(i + 1, name, host_ns[i], device_ns[i], cls.work) for i, name in enumerate(SITES)]
        with open(os.path.join(cls.work, 'known_hosts'), 'w') as handle:
            handle.writelines(site.known_hosts_line() for site in cls.sites)

        # The controller: the collection on a collections path of its own, a home of its own,
        # no configuration file of the machine.
        collection = os.path.join(cls.work, 'collections', 'ansible_collections', 'orvane', 'upgrader')
        shutil.copytree(os.path.join(SOURCE_DIR, 'ansible'), collection,
                        ignore=shutil.ignore_patterns('__pycache__', 'tests', 'reports'))
        cls.playbook = 'orvane.upgrader.rollout'
        controller_home = os.path.join(cls.work, 'controller')
        os.makedirs(os.path.join(controller_home, 'tmp'))
        config = os.path.join(cls.work, 'ansible.cfg')
        open(config, 'w').close()
        cls.env = {
            'PATH': os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin'),
            'HOME': controller_home,
            'LC_ALL': 'C.UTF-8',
            'ANSIBLE_CONFIG': config,
            'ANSIBLE_COLLECTIONS_PATH': os.path.join(cls.work, 'collections'),
            'ANSIBLE_LOCAL_TEMP': os.path.join(controller_home, 'tmp'),
            'ANSIBLE_REMOTE_TMP': os.path.join(controller_home, '.ansible', 'tmp'),
            # One SSH exchange per task instead of three (no file transfer of the module).
            'ANSIBLE_PIPELINING': '1',
            'ANSIBLE_NOCOLOR': '1',
            'ANSIBLE_RETRY_FILES_ENABLED': '0',
            'ANSIBLE_TIMEOUT': '5',
        }
        cls.firmware = os.path.join(cls.work, 'meter-3.11.bin')
        subprocess.run([os.path.join(BIN_DIR, 'orvane-devsim'), '--make-firmware', '--type', '18.3',
                        '--version', '3.11', '--size', '64K', cls.firmware], check=True, capture_output=True)
        hosts = {}
        for site in cls.sites:
            # The site user's home is not the one of the password file here (sshd's SetEnv):
            # the folders that Ansible would find with ~user are given as they are.
            hosts[site.name] = {
                'ansible_host': site.address,
                'ansible_remote_tmp': os.path.join(site.home, '.ansible', 'tmp'),
                'orvane_site_dir': os.path.join(site.home, 'orvane-rollout'),
                'orvane_environment': {'ORVANE_LAB_WAITS': LAB_WAITS, 'ORVANE_LOCK_DIR': site.locks},
            }
        inventory = {'all': {'children': {'sites': {
            'children': dict(('site_' + site.name, {'hosts': {site.name: hosts[site.name]}}) for site in cls.sites),
            'vars': {
                'ansible_user': cls.user,
                'ansible_ssh_private_key_file': client_key,
                'ansible_ssh_common_args': '-F /dev/null -o UserKnownHostsFile=%s -o StrictHostKeyChecking=yes'
                                           % os.path.join(cls.work, 'known_hosts'),
                'ansible_python_interpreter': '/usr/bin/python3',
                'orvane_targets': ['10.77.1.1-10.77.1.3'],
                'orvane_upgrader': os.path.join(BIN_DIR, 'orvane-upgrader'),
            }}}}}
        cls.inventory = os.path.join(cls.work, 'inventory.yml')
        with open(cls.inventory, 'w') as handle:
            json.dump(inventory, handle, indent=1)
        cls.timings = []

    @classmethod
    def tearDownClass(cls):
        for site in cls.sites:
            site.stop()
        for what, seconds in cls.timings:
            print('ansible_rollout_labtest: %s: %.1f s' % (what, seconds))
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        for site in self.sites:
            if site.sshd is None:
                site.start_sshd(os.path.join(self.work, 'authorized_keys'), self.user)
            site.start_simulator()
            if os.path.exists(site.history_path()):
                os.remove(site.history_path())

    def rollout(self, label, *extra, **options):
        """Runs the rollout playbook; returns (exit code, output, recap by site, report).
        default_report_dir=True: the report goes where the playbook puts it by default, a
        folder of orvane-reports/ in the current folder (here a folder of its own)."""
        cwd = os.path.join(self.work, 'cwd-' + label)
        os.makedirs(cwd)
        report_dir = os.path.join(self.work, 'report-' + label)
        # SSH connections of an earlier run (ControlPersist) would outlive a stopped sshd:
        # each run has control sockets of its own.
        env = dict(self.env, ANSIBLE_SSH_CONTROL_PATH_DIR=os.path.join(self.work, 'cp-' + label), PWD=cwd)
        command = ['ansible-playbook', '-i', self.inventory, self.playbook, '-e', 'orvane_bin=%s' % self.firmware]
        if not options.get('default_report_dir'):
            command += ['-e', 'orvane_report_dir=%s' % report_dir]
        command += list(extra)
        started = time.monotonic()
        run = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True, timeout=300)
        self.timings.append((label, time.monotonic() - started))
        output = run.stdout + run.stderr
        recap = {}
        in_recap = False
        for line in run.stdout.splitlines():
            if line.startswith('PLAY RECAP'):
                in_recap = True
            elif in_recap and ':' in line:
                host, counts = line.split(':', 1)
                recap[host.strip()] = dict((k, int(v)) for k, v in (item.split('=') for item in counts.split()))
        if options.get('default_report_dir'):
            reports = os.listdir(os.path.join(cwd, 'orvane-reports'))
            self.assertEqual(len(reports), 1, reports)
            report_dir = os.path.join(cwd, 'orvane-reports', reports[0])
        report_path = os.path.join(report_dir, 'report.json')
        self.assertTrue(os.path.exists(report_path), 'no report.json; the run said:\n' + output)
        with open(report_path) as handle:
            report = json.load(handle)
        report['dir'] = report_dir
        with open(os.path.join(report_dir, 'report.csv')) as handle:
            report['csv'] = list(csv.DictReader(handle))
        return run.returncode, output, recap, report

    def hosts_of_task(self, output, task):
        """The hosts that a task ran on, by the play's output."""
        hosts = []
        inside = False
        for line in output.splitlines():
            if line.startswith('TASK ['):
                inside = line.startswith('TASK [%s]' % task)
            elif inside and line.split(':')[0] in ('ok', 'changed', 'failed', 'fatal'):
                hosts.append(line.split('[', 1)[1].split(']', 1)[0])
        return hosts

    def sites_of(self, report):
        return dict((site['site'], site) for site in report['sites'])

    def devices_of(self, report, site):
        return dict((d['address'], d) for d in report['devices'] if d['site'] == site)

    def test_check_mode_writes_nothing(self):
        rc, output, recap, report = self.rollout('check', '--check', default_report_dir=True)
        self.assertEqual(rc, 0, output)
        self.assertTrue(report['check_mode'])
        for site in self.sites:
            self.assertEqual(self.sites_of(report)[site.name]['status'], 'done', output)
            planned = self.devices_of(report, site.name)
            self.assertEqual(sorted(planned), DEVICES)
            for device in planned.values():
                self.assertEqual((device['result'], device['before'], device['target'], device['written']),
                                 ('checked', '3.10', '3.11', False))
            self.assertEqual(site.upload_connections(), [], site.name)
            self.assertEqual(site.flashed(), [], site.name)
            self.assertFalse(os.path.exists(site.history_path()) and os.path.getsize(site.history_path()),
                             '%s: a plan wrote history' % site.name)
            self.assertEqual(recap[site.name]['failed'], 0, output)

    def test_healthy_rollout_upgrades_every_device_and_a_second_run_changes_nothing(self):
        rc, output, recap, report = self.rollout('healthy')
        self.assertEqual(rc, 0, output)
        for site in self.sites:
            self.assertEqual(self.sites_of(report)[site.name]['status'], 'done', output)
            self.assertTrue(self.sites_of(report)[site.name]['changed'])
            devices = self.devices_of(report, site.name)
            self.assertEqual(sorted(devices), DEVICES, output)
            for address, device in devices.items():
                self.assertEqual((device['result'], device['before'], device['after']), ('upgraded', '3.10', '3.11'))
                self.assertTrue(device['activated'])
                self.assertTrue(device['mac'].startswith('00-1A-2B-3C-%02X' % site.index), device)
            # The same addresses, each site's own devices: each simulator flashed its three.
            self.assertEqual(site.flashed(), DEVICES)
            rows = [row for row in report['csv'] if row['site'] == site.name]
            self.assertEqual(sorted(row['address'] for row in rows), DEVICES)
            self.assertEqual(set(row['result'] for row in rows), {'upgraded'})
            with open(os.path.join(report['dir'], site.name, 'history.jsonl')) as handle:
                ends = [json.loads(line) for line in handle if line.strip()]
            ends = [line for line in ends if 'record' not in line]
            self.assertEqual(sorted((line.get('ip') or line.get('address'), line['result']) for line in ends),
                             [(address, 'upgraded') for address in DEVICES], ends)
            self.assertGreaterEqual(recap[site.name]['changed'], 1, output)

        uploads_before = dict((site.name, len(site.upload_connections())) for site in self.sites)
        rc, output, recap, report = self.rollout('again')
        self.assertEqual(rc, 0, output)
        for site in self.sites:
            self.assertEqual(recap[site.name]['changed'], 0, output)
            self.assertEqual(recap[site.name]['failed'], 0, output)
            self.assertEqual(set(d['result'] for d in self.devices_of(report, site.name).values()), {'current'})
            self.assertEqual(len(site.upload_connections()), uploads_before[site.name], site.name)

    def test_failing_canary_stops_the_rollout_before_the_second_site(self):
        north, south = self.sites
        # The canary site's second device corrupts what it read back: the upload fails its
        # check and nothing is activated there.
        north.start_simulator(faults={'10.77.1.2': {'corruptReadback': 2}})
        rc, output, recap, report = self.rollout('canary')
        self.assertNotEqual(rc, 0, output)
        sites = self.sites_of(report)
        self.assertEqual(sites['north']['status'], 'failed', output)
        self.assertIn('10.77.1.2 (North meter 2) failed', sites['north']['msg'])
        self.assertIn('Nothing was activated on it: a retry is safe.', sites['north']['msg'])
        self.assertEqual(self.devices_of(report, 'north')['10.77.1.2']['result'], 'failed')
        self.assertEqual(sites['south']['status'], 'not started', output)
        self.assertGreater(len(north.upload_connections()), 0)
        # The second site was planned (read) but never written to.
        self.assertEqual(south.upload_connections(), [])
        self.assertEqual(south.flashed(), [])
        self.assertEqual(recap['north']['failed'], 1, output)
        self.assertEqual(self.hosts_of_task(output, 'Upgrade the devices of the site'), ['north'])

    def test_unreachable_site_host_is_reported_and_the_others_done(self):
        north, south = self.sites
        south.stop_sshd()
        try:
            rc, output, recap, report = self.rollout('unreachable')
        finally:
            south.start_sshd(os.path.join(self.work, 'authorized_keys'), self.user)
        self.assertNotEqual(rc, 0, output)
        sites = self.sites_of(report)
        self.assertEqual(sites['south']['status'], 'unreachable', output)
        self.assertIn('site host unreachable', [row for row in report['csv'] if row['site'] == 'south'][0]['reason'])
        self.assertEqual(sites['north']['status'], 'done', output)
        self.assertEqual(set(d['result'] for d in self.devices_of(report, 'north').values()), {'upgraded'})
        self.assertEqual(north.flashed(), DEVICES)
        self.assertEqual(south.upload_connections(), [])


def main():
    if not os.environ.get('ORV_LAB_SITE_NS'):
        if os.environ.get('ORVANE_LAB_REQUIRED') == '1':
            fail_setup('not inside a network lab with sites, but the lab is required (ORVANE_LAB_REQUIRED=1)')
        print('ansible_rollout_labtest: skipped: not inside a network lab with sites (netlab run --sites 2)')
        sys.exit(77)
    for tool in ('ansible-playbook', 'ssh-keygen', 'ssh', 'ss'):
        if not shutil.which(tool):
            fail_setup('%s is missing (scripts/setup installs it)' % tool)
    if not os.access(SSHD, os.X_OK):
        fail_setup('%s is missing (scripts/setup installs openssh-server)' % SSHD)
    for program in ('orvane-upgrader', 'orvane-devsim'):
        if not os.access(os.path.join(BIN_DIR, program), os.X_OK):
            fail_setup('%s is missing in ORVANE_BIN_DIR (%s)' % (program, BIN_DIR))
    unittest.main(verbosity=2)


if __name__ == '__main__':
    main()
