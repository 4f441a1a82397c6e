# -*- coding: utf-8 -*-
# Copyright: 2026 Orvane
# All rights reserved (see LICENSE)

from __future__ import absolute_import, division, print_function
__metaclass__ = type


class ModuleDocFragment(object):
    """The options of a run's reports to the estate, shared by the modules."""

    DOCUMENTATION = r'''
options:
  site:
    description:
      - The site's name in the metrics file and the MQTT reports (C(--site)); unset, the site
        host's configuration (its C(site) key, else its host name) decides.
    type: str
  metrics_file:
    description:
      - The Prometheus metrics file on the site host (C(--metrics-file), an absolute path),
        for node_exporter's textfile collector; unset, the site host's configuration decides.
    type: path
  mqtt_broker:
    description:
      - The MQTT broker, C(HOST[:PORT]), the run reports to (C(--mqtt-broker)); the rest of
        the broker's settings (topic, TLS, credentials) come from the site host's
        configuration.
    type: str
  publish:
    description:
      - C(false) publishes nothing to the MQTT broker in this run (C(--no-publish)).
    type: bool
    default: true
'''
