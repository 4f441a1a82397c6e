#!/usr/bin/env python3
# Compares each module's documented options with the options its AnsibleModule accepts:
# names, types, defaults, list elements, choices and required. Run with
# ANSIBLE_COLLECTIONS_PATH holding ansible_collections/orvane/upgrader; the modules are
# imported and their main() is stopped where it builds the AnsibleModule.
#   module_options_check.py MODULE...
import importlib
import os
import sys

import yaml
from ansible.module_utils import basic
from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder


class Captured(Exception):
    pass


def capture(self, argument_spec, **kwargs):
    raise Captured(argument_spec)


def compare(module_name):
    module = importlib.import_module('ansible_collections.orvane.upgrader.plugins.modules.' + module_name)
    documentation = yaml.safe_load(module.DOCUMENTATION)
    documented = dict(documentation['options'])
    # The options of the collection's doc fragments the module extends (as ansible-doc
    # merges them).
    for fragment in documentation.get('extends_documentation_fragment') or []:
        collection, _, name = fragment.rpartition('.')
        if collection != 'orvane.upgrader':
            continue
        shared = importlib.import_module('ansible_collections.orvane.upgrader.plugins.doc_fragments.' + name)
        documented.update(yaml.safe_load(shared.ModuleDocFragment.DOCUMENTATION)['options'])
    for part in ('EXAMPLES', 'RETURN'):
        yaml.safe_load(getattr(module, part))
    try:
        module.main()
    except Captured as captured:
        accepted = captured.args[0]
    else:
        return ['%s: main() built no AnsibleModule' % module_name]
    problems = []
    for name in sorted(set(accepted) | set(documented)):
        if name not in documented:
            problems.append('%s: option %s is not documented' % (module_name, name))
            continue
        if name not in accepted:
            problems.append('%s: documented option %s is not among the options of the module' % (module_name, name))
            continue
        for key, fallback in (('type', 'str'), ('default', None), ('elements', None), ('choices', None),
                              ('required', False)):
            doc_value = documented[name].get(key, fallback)
            accepted_value = accepted[name].get(key, fallback)
            if doc_value != accepted_value:
                problems.append('%s: option %s: %s is %r in the documentation, %r in the module'
                                % (module_name, name, key, doc_value, accepted_value))
        if not documented[name].get('description'):
            problems.append('%s: option %s has no description' % (module_name, name))
    return problems


def main():
    _AnsibleCollectionFinder(paths=os.environ['ANSIBLE_COLLECTIONS_PATH'].split(':'))._install()
    basic.AnsibleModule.__init__ = capture
    problems = []
    for name in sys.argv[1:]:
        found = compare(name)
        problems += found
        if not found:
            print('doc: %s: the documented options match those of the module' % name)
    for problem in problems:
        print('doc: ' + problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
