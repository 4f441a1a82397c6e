#!/usr/bin/python3
"""The estate's view of a two-site rollout: a central MQTT broker and each site's metrics.

Run by tests/lab/netlab with --sites 2, like ansible_rollout_labtest.py, whose lab set-up
(an sshd per site host, a simulator per site, the controller's inventory) it uses as it is.
Here each site host also runs a Mosquitto broker of its own (on the site host's loopback)
bridged to a central broker in the controller's namespace (on 10.90.S.1), and Debian's
node_exporter with only its textfile collector (on 10.90.S.2:9100, its folder the site's
metrics folder). The rollout playbook gives each site its name, its metrics file and its
broker; the test reads the central broker with mosquitto_sub and each node_exporter's
/metrics with curl, both from the controller's namespace, and checks every metrics file
with promtool. Every server listens only inside the lab's namespaces.

  ORVANE_BIN_DIR, ORVANE_SOURCE_DIR, ORVANE_LAB_REQUIRED: as for ansible_rollout_labtest.py
A tool that is missing (mosquitto, mosquitto_sub, prometheus-node-exporter, promtool, curl,
ansible-playbook, sshd) fails the test.
"""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest

# The rollout suite is imported from the source tree: no bytecode is written there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ansible_rollout_labtest as lab  # noqa: E402  (the lab set-up of the Ansible rollout)

MOSQUITTO = '/usr/sbin/mosquitto'
NODE_EXPORTER = '/usr/bin/prometheus-node-exporter'
SITE_BROKER_PORT = 1883
CENTRAL_PORT = 1883
TOPIC = 'orvane'


def start_logged(command, log_path):
    log = open(log_path, 'ab')
    try:
        return subprocess.Popen(command, stdout=log, stderr=log)
    finally:
        log.close()


def listening(namespace, address, port):
    out = subprocess.run(['ip', 'netns', 'exec', namespace, 'ss', '-Htln', 'src', address],
                         capture_output=True, text=True).stdout if namespace else \
        subprocess.run(['ss', '-Htln', 'src', address], capture_output=True, text=True).stdout
    return (':%d' % port) in out


def stop(process):
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)


class EstateTest(unittest.TestCase):
    """The lab of the Ansible rollout, with brokers and node_exporter on the site hosts."""

    tearDownClassRollout = classmethod(lab.RolloutTest.tearDownClass.__func__)
    setUp = lab.RolloutTest.setUp
    rollout = lab.RolloutTest.rollout
    sites_of = lab.RolloutTest.sites_of
    devices_of = lab.RolloutTest.devices_of

    @classmethod
    def setUpClass(cls):
        for tool in (MOSQUITTO, NODE_EXPORTER):
            if not os.access(tool, os.X_OK):
                lab.fail_setup('%s is missing (scripts/setup installs it)' % tool)
        for tool in ('mosquitto_sub', 'promtool', 'curl'):
            if shutil.which(tool) is None:
                lab.fail_setup('%s is missing (scripts/setup installs it)' % tool)
        lab.RolloutTest.setUpClass.__func__(cls)
        cls.central = None
        cls.site_brokers = {}
        cls.exporters = {}
        try:
            cls.start_central_broker()
            for site in cls.sites:
                site.metrics_dir = os.path.join(site.dir, 'textfile')
                os.makedirs(site.metrics_dir)
                cls.start_site_broker(site)
                cls.start_exporter(site)
            cls.give_sites_their_estate_settings()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for process in list(cls.exporters.values()) + list(cls.site_brokers.values()) + [cls.central]:
            stop(process)
        cls.tearDownClassRollout()

    @classmethod
    def start_central_broker(cls):
        """The central broker in the controller's namespace (this process's), reached by each
        site host on the controller's address of its link."""
        config = os.path.join(cls.work, 'central.conf')
        with open(config, 'w') as handle:
            for site in cls.sites:
                handle.write('listener %d 10.90.%d.1\n' % (CENTRAL_PORT, site.index))
            handle.write('allow_anonymous true\npersistence false\n')
        cls.central = start_logged([MOSQUITTO, '-c', config], os.path.join(cls.work, 'central.log'))
        lab.wait_for(lambda: all(listening(None, '10.90.%d.1' % s.index, CENTRAL_PORT) for s in cls.sites)
                     or cls.central.poll() is not None, 10, 'the central broker listening')
        if cls.central.poll() is not None:
            raise AssertionError('the central broker ended at start')

    @classmethod
    def start_site_broker(cls, site):
        """A site's broker on the site host's own loopback, bridged to the central broker:
        everything under TOPIC goes out with QoS 1."""
        config = os.path.join(site.dir, 'broker.conf')
        with open(config, 'w') as handle:
            handle.write('listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n'
                         'connection central\naddress 10.90.%d.1:%d\ntopic %s/# out 1\n'
                         'cleansession false\nrestart_timeout 1 2\n'
                         % (SITE_BROKER_PORT, site.index, CENTRAL_PORT, TOPIC))
        process = start_logged(['ip', 'netns', 'exec', site.host_ns, MOSQUITTO, '-c', config],
                               os.path.join(site.dir, 'broker.log'))
        cls.site_brokers[site.name] = process
        lab.wait_for(lambda: listening(site.host_ns, '127.0.0.1', SITE_BROKER_PORT) or process.poll() is not None,
                     10, '%s broker listening' % site.name)
        if process.poll() is not None:
            raise AssertionError('the broker of %s ended at start' % site.name)

    @classmethod
    def start_exporter(cls, site):
        process = start_logged(['ip', 'netns', 'exec', site.host_ns, NODE_EXPORTER,
                                '--web.listen-address=%s:9100' % site.address, '--collector.disable-defaults',
                                '--collector.textfile', '--collector.textfile.directory=%s' % site.metrics_dir],
                               os.path.join(site.dir, 'node_exporter.log'))
        cls.exporters[site.name] = process
        lab.wait_for(lambda: listening(site.host_ns, site.address, 9100) or process.poll() is not None,
                     10, '%s node_exporter listening' % site.name)
        if process.poll() is not None:
            raise AssertionError('node_exporter of %s ended at start' % site.name)

    @classmethod
    def give_sites_their_estate_settings(cls):
        """The inventory names each site's metrics file and broker; the site's name is the
        inventory's host name (the playbook's default)."""
        with open(cls.inventory) as handle:
            inventory = json.load(handle)
        sites = inventory['all']['children']['sites']['children']
        for site in cls.sites:
            host = sites['site_' + site.name]['hosts'][site.name]
            host['orvane_metrics_file'] = os.path.join(site.metrics_dir, 'orvane-upgrader.prom')
            host['orvane_mqtt_broker'] = '127.0.0.1:%d' % SITE_BROKER_PORT
        cls.inventory = os.path.join(cls.work, 'inventory-estate.yml')
        with open(cls.inventory, 'w') as handle:
            json.dump(inventory, handle, indent=1)

    def central_messages(self, seconds=3):
        """The retained messages under TOPIC at the central broker: {topic: payload}."""
        run = subprocess.run(['mosquitto_sub', '-h', '10.90.%d.1' % self.sites[0].index, '-p', str(CENTRAL_PORT),
                              '-t', TOPIC + '/#', '-v', '--retained-only', '-W', str(seconds)],
                             capture_output=True, text=True, timeout=seconds + 10)
        messages = {}
        for line in run.stdout.splitlines():
            topic, _, payload = line.partition(' ')
            messages[topic] = payload
        return messages

    def device_messages(self, expected):
        """Waits (bounded) until the central broker holds `expected` device messages."""
        deadline = time.monotonic() + 20
        while True:
            devices = dict((t, p) for t, p in self.central_messages().items() if '/device/' in t)
            if len(devices) >= expected or time.monotonic() > deadline:
                return devices

    def scraped(self, site):
        run = subprocess.run(['curl', '-sS', '--max-time', '5', 'http://%s:9100/metrics' % site.address],
                             capture_output=True, text=True, timeout=15)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def test_every_device_of_both_sites_reaches_the_broker_and_the_metrics(self):
        # South's broker is down for the whole rollout: its run neither waits nor fails, and
        # its messages wait in the site's spool.
        stop(self.site_brokers['south'])
        rc, output, recap, report = self.rollout('estate')
        self.assertEqual(rc, 0, output)
        for site in self.sites:
            self.assertEqual(self.sites_of(report)[site.name]['status'], 'done', output)
            for device in self.devices_of(report, site.name).values():
                self.assertEqual(device['result'], 'upgraded', output)

        # Each site's metrics: promtool accepts the file; node_exporter serves every device
        # with its site's label.
        for site in self.sites:
            path = os.path.join(site.metrics_dir, 'orvane-upgrader.prom')
            with open(path) as handle:
                check = subprocess.run(['promtool', 'check', 'metrics'], stdin=handle, capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            metrics = self.scraped(site)
            for address in lab.DEVICES:
                line = [m for m in metrics.splitlines()
                        if m.startswith('orvane_upgrader_device_info{') and 'ip="%s"' % address in m]
                self.assertEqual(len(line), 1, metrics)
                self.assertIn('site="%s"' % site.name, line[0])
                self.assertIn('result="upgraded"', line[0])

        # North's devices are at the central broker; south's follow once its broker is back
        # and the next run (an inventory refresh, which touches no device) sends the spool.
        north = [t for t in self.device_messages(3) if t.startswith('%s/north/device/' % TOPIC)]
        self.assertEqual(len(north), 3, self.central_messages())
        self.start_site_broker(self.sites[1])
        env = dict(self.env, ANSIBLE_SSH_CONTROL_PATH_DIR=os.path.join(self.work, 'cp-inventory'))
        run = subprocess.run(['ansible-playbook', '-i', self.inventory, 'orvane.upgrader.inventory'],
                             env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        devices = self.device_messages(6)
        for site in self.sites:
            mine = dict((t, json.loads(p)) for t, p in devices.items() if t.startswith('%s/%s/device/' % (TOPIC, site.name)))
            self.assertEqual(len(mine), 3, devices)
            self.assertEqual(sorted(m['ip'] for m in mine.values()), lab.DEVICES)
            self.assertTrue(all(m['result'] == 'upgraded' for m in mine.values()), mine)
        runs = [t for t in self.central_messages() if '/run/' in t]
        self.assertGreaterEqual(len([t for t in runs if t.startswith('%s/south/run/' % TOPIC)]), 1, runs)


if __name__ == '__main__':
    if not os.environ.get('ORV_LAB_SITE_NS'):
        if os.environ.get('ORVANE_LAB_REQUIRED') == '1':
            lab.fail_setup('not inside a lab with sites (run by tests/lab/netlab run --sites 2)')
        sys.exit(77)
    unittest.main(verbosity=2)
