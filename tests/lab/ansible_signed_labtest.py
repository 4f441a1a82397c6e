#!/usr/bin/python3
"""A signed release rolled out across two sites whose site hosts require signatures.

Run by tests/lab/netlab with --sites 2, like ansible_rollout_labtest.py, whose lab set-up
(an sshd per site host, a simulator per site, the controller's inventory) it uses as it is.
Here each site host's system configuration says "require-signature = yes" with a trust
store of its own holding the vendor's key; the controller has the release folder as a
vendor makes it (orvane-upgrader --make-manifest, then minisign), and the rollout stages
the firmware with its release.json and release.json.minisig.

  ORVANE_BIN_DIR, ORVANE_SOURCE_DIR, ORVANE_LAB_REQUIRED: as for ansible_rollout_labtest.py
A tool that is missing (minisign, ansible-playbook, sshd, ssh-keygen) fails the test.
"""

import json
import os
import shutil
import subprocess
import sys
import unittest

# The rollout suite is imported from the source tree: no bytecode is written there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ansible_rollout_labtest as lab  # noqa: E402  (the lab set-up of the Ansible rollout)


class SignedRolloutTest(unittest.TestCase):
    """The lab of the Ansible rollout, with the signature policy on both site hosts."""

    # The rollout suite's set-up and helpers, without its cases.
    tearDownClass = classmethod(lab.RolloutTest.tearDownClass.__func__)
    setUp = lab.RolloutTest.setUp
    rollout = lab.RolloutTest.rollout
    sites_of = lab.RolloutTest.sites_of
    devices_of = lab.RolloutTest.devices_of

    @classmethod
    def setUpClass(cls):
        lab.RolloutTest.setUpClass.__func__(cls)
        try:
            cls.sign_release()
            cls.require_signatures()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def sign_release(cls):
        """The vendor's steps: the release folder, its manifest, a key pair, the signature."""
        cls.release = os.path.join(cls.work, 'release')
        os.makedirs(cls.release)
        cls.signed_bin = os.path.join(cls.release, os.path.basename(cls.firmware))
        shutil.copy(cls.firmware, cls.signed_bin)
        subprocess.run([os.path.join(lab.BIN_DIR, 'orvane-upgrader'), '--make-manifest', cls.release, '--product', 'meter', '--channel', 'stable'],
                       check=True, capture_output=True, env=cls.env)
        cls.vendor_pub = os.path.join(cls.work, 'vendor.pub')
        vendor_key = os.path.join(cls.work, 'vendor.key')
        subprocess.run(['minisign', '-G', '-W', '-p', cls.vendor_pub, '-s', vendor_key], check=True, capture_output=True)
        subprocess.run(['minisign', '-S', '-s', vendor_key, '-m', os.path.join(cls.release, 'release.json')],
                       check=True, capture_output=True)
        with open(cls.vendor_pub) as handle:
            cls.key_id = handle.readline().split()[-1]
        # The same file, unsigned: a folder without a manifest.
        unsigned = os.path.join(cls.work, 'unsigned')
        os.makedirs(unsigned)
        cls.unsigned_bin = os.path.join(unsigned, os.path.basename(cls.firmware))
        shutil.copy(cls.firmware, cls.unsigned_bin)

    @classmethod
    def require_signatures(cls):
        """Each site host: a system configuration requiring signatures, the vendor's key in
        a trust store of its own; the inventory runs the upgrader with that configuration."""
        with open(cls.inventory) as handle:
            inventory = json.load(handle)
        sites = inventory['all']['children']['sites']['children']
        for site in cls.sites:
            keys = os.path.join(site.dir, 'trusted-keys')
            os.makedirs(keys)
            shutil.copy(cls.vendor_pub, keys)
            config = os.path.join(site.dir, 'system-config')
            with open(config, 'w') as handle:
                handle.write('require-signature = yes\ntrusted-keys = %s\n' % keys)
            host = sites['site_' + site.name]['hosts'][site.name]
            host['orvane_environment'] = dict(host['orvane_environment'], ORVANE_SYSTEM_CONFIG=config)
        cls.inventory = os.path.join(cls.work, 'inventory-signed.yml')
        with open(cls.inventory, 'w') as handle:
            json.dump(inventory, handle, indent=1)

    def test_signed_release_upgrades_both_sites(self):
        rc, output, recap, report = self.rollout('signed', '-e', 'orvane_bin=%s' % self.signed_bin,
                                                 '-e', 'orvane_require_signature=true')
        self.assertEqual(rc, 0, output)
        for site in self.sites:
            self.assertEqual(self.sites_of(report)[site.name]['status'], 'done', output)
            devices = self.devices_of(report, site.name)
            self.assertEqual(sorted(devices), lab.DEVICES, output)
            for device in devices.values():
                self.assertEqual((device['result'], device['before'], device['after']), ('upgraded', '3.10', '3.11'))
            self.assertEqual(site.flashed(), lab.DEVICES)
            staged = sorted(os.listdir(os.path.join(site.home, 'orvane-rollout')))
            self.assertEqual(staged, ['meter-3.11.bin', 'release.json', 'release.json.minisig'])
            # Each upgrade's history line names the vendor's key: the site host checked it.
            with open(site.history_path()) as handle:
                ends = [json.loads(line) for line in handle if line.strip()]
            upgraded = [line for line in ends if line.get('result') == 'upgraded']
            self.assertEqual(len(upgraded), len(lab.DEVICES), ends)
            for line in upgraded:
                signature = line['files'][0]['signature']
                self.assertEqual((signature['state'], signature['keyId']), ('signed', self.key_id), line)

    def test_unsigned_file_is_refused_at_every_site_before_any_device(self):
        # The site hosts' configuration alone requires the signature: the rollout does not ask.
        rc, output, recap, report = self.rollout('unsigned', '-e', 'orvane_bin=%s' % self.unsigned_bin)
        self.assertNotEqual(rc, 0, output)
        for site in self.sites:
            record = self.sites_of(report)[site.name]
            self.assertEqual(record['status'], 'failed', output)
            self.assertIn('refused by --require-signature: check manifest-missing failed', record['msg'])
            self.assertEqual(sorted(os.listdir(os.path.join(site.home, 'orvane-rollout'))), ['meter-3.11.bin'])
            self.assertEqual(site.upload_connections(), [], site.name)
            self.assertEqual(site.flashed(), [], site.name)


def main():
    if not os.environ.get('ORV_LAB_SITE_NS'):
        if os.environ.get('ORVANE_LAB_REQUIRED') == '1':
            print('ansible_signed_labtest: not inside a network lab with sites, but the lab is required '
                  '(ORVANE_LAB_REQUIRED=1)', file=sys.stderr)
            sys.exit(1)
        print('ansible_signed_labtest: skipped: not inside a network lab with sites (netlab run --sites 2)')
        sys.exit(77)
    for tool in ('ansible-playbook', 'ssh-keygen', 'ssh', 'ss', 'minisign'):
        if not shutil.which(tool):
            print('ansible_signed_labtest: %s is missing (scripts/setup installs it)' % tool, file=sys.stderr)
            sys.exit(1)
    for program in (lab.SSHD, os.path.join(lab.BIN_DIR, 'orvane-upgrader'), os.path.join(lab.BIN_DIR, 'orvane-devsim')):
        if not os.access(program, os.X_OK):
            print('ansible_signed_labtest: %s is missing (scripts/setup installs openssh-server; '
                  'the build makes the programs of ORVANE_BIN_DIR)' % program, file=sys.stderr)
            sys.exit(1)
    unittest.main(verbosity=2)


if __name__ == '__main__':
    main()
