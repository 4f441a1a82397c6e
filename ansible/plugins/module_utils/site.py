# -*- coding: utf-8 -*-
# Copyright: 2026 Orvane
# All rights reserved (see LICENSE)
"""What the modules need of the site host: the program, a targets file, the history."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os


def history_path():
    """The history file the upgrader writes for this user (~/Orvane_Data/history.jsonl)."""
    return os.path.join(os.path.expanduser('~'), 'Orvane_Data', 'history.jsonl')


def targets_file_for(directory, lines):
    """Writes the lines as a targets file in the directory (the module's own temporary one)."""
    path = os.path.join(directory, 'targets.txt')
    with open(path, 'w') as handle:
        handle.write(''.join(line + '\n' for line in lines))
    return path


def resolve_upgrader(module, name):
    """The program's path, or fails the module with what to do."""
    name = name or 'orvane-upgrader'
    if os.sep in name:
        if os.path.isfile(name) and os.access(name, os.X_OK):
            return name
        module.fail_json(msg='the upgrader %s is missing or not executable on this host' % name)
    path = module.get_bin_path(name)
    if not path:
        module.fail_json(msg='%s was not found on this host: install the orvane-upgrader package '
                             'or give its path with the upgrader option' % name)
    return path
