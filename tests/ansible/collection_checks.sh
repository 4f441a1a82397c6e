#!/usr/bin/env bash
# The Ansible collection's own checks, on a copy laid out as Ansible wants it
# (ansible_collections/orvane/upgrader) in a temporary folder, with a throw-away HOME, so
# that neither the source tree nor the user's ~/.ansible gets anything:
#   collection_checks.sh units|sanity|doc SOURCE_DIR
#     units   ansible-test units: the modules' own logic and the report filter
#     sanity  ansible-test sanity with each check that runs without downloads, and Debian's
#             pycodestyle and yamllint in place of two that would download theirs
#     doc     ansible-doc on each module, and its documented options against the options
#             the module accepts (names, types, defaults, elements, choices, required)
# A tool that is missing fails the check (scripts/setup installs them).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 units|sanity|doc SOURCE_DIR" >&2; exit 2; }
mode=$1
source=$(cd "$2" && pwd)
for tool in ansible-test ansible-doc; do
  command -v "$tool" >/dev/null || { echo "collection checks: $tool is missing (scripts/setup installs ansible-core)" >&2; exit 1; }
done
# The Python that runs Ansible (Debian's), whatever python3 comes first in PATH.
python=$(sed -n '1s/^#! *//p' "$(command -v ansible-doc)")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
collection=$work/collections/ansible_collections/orvane/upgrader
mkdir -p "$(dirname "$collection")" "$work/home"
cp -r "$source/ansible" "$collection"
find "$collection" -name __pycache__ -prune -exec rm -rf {} +
rm -rf "$collection/tests/output"
export HOME=$work/home LC_ALL=C.UTF-8 ANSIBLE_COLLECTIONS_PATH=$work/collections ANSIBLE_NOCOLOR=1
cd "$collection"

# ansible-test sanity checks that need nothing from PyPI. The others install pinned
# packages into virtual environments and cannot run offline:
declare -A skipped=(
  [ansible-doc]="needs a virtual environment from PyPI; the doc check runs ansible-doc itself"
  [import]="needs a virtual environment from PyPI; the units and the doc check import every module"
  [pep8]="needs pycodestyle from PyPI; Debian's pycodestyle runs below with the same settings"
  [yamllint]="needs yamllint from PyPI; Debian's yamllint runs ansible-test's own linter below"
  [pylint]="needs a pinned pylint and astroid from PyPI"
  [runtime-metadata]="needs voluptuous from PyPI"
  [validate-modules]="needs voluptuous from PyPI; the doc check compares the documented options with the module's"
  [pslint]="PowerShell modules only"
)

case "$mode" in
  units)
    ansible-test units --local --python 3.11 --color no
    ;;
  sanity)
    "$python" -c 'import pycodestyle, yamllint' 2>/dev/null \
      || { echo "collection checks: yamllint or python3-pycodestyle is missing (scripts/setup installs them)" >&2; exit 1; }
    offline=()
    while IFS= read -r test; do
      [ -n "${skipped[$test]:-}" ] || offline+=("$test")
    done < <(ansible-test sanity --list-tests 2>/dev/null)
    for test in "${!skipped[@]}"; do echo "sanity: skipped $test: ${skipped[$test]}"; done | sort
    echo "sanity: running ${offline[*]}"
    args=()
    for test in "${offline[@]}"; do args+=(--test "$test"); done
    ansible-test sanity --local --python 3.11 --color no "${args[@]}"
    ansible_test=$("$python" -c 'import ansible_test, os; print(os.path.dirname(ansible_test.__file__))')
    mapfile -t python_files < <(find plugins tests -name '*.py' | sort)
    echo "sanity: pycodestyle (ansible-test's pep8 settings) on ${#python_files[@]} files"
    "$python" -m pycodestyle --max-line-length 160 --config /dev/null \
      --ignore "$(grep -v '^#' "$ansible_test/_util/controller/sanity/pep8/current-ignore.txt" | sort | paste -sd,)" \
      "${python_files[@]}"
    echo "sanity: yamllint (ansible-test's linter: YAML files and the modules' documentation)"
    lint_output=$( (find . -name '*.yml' -not -path './tests/output/*'; find plugins -name '*.py') \
      | "$python" "$ansible_test/_util/controller/sanity/yamllint/yamllinter.py")
    [ -z "$("$python" -c 'import json,sys; print(json.loads(sys.stdin.read() or "{}").get("messages") or "")' <<<"$lint_output")" ] \
      || { echo "$lint_output" >&2; exit 1; }
    echo "sanity: passed"
    ;;
  doc)
    for module in firmware firmware_info; do
      text=$(ansible-doc orvane.upgrader.$module)
      for heading in OPTIONS EXAMPLES "RETURN VALUES"; do
        grep -q "^$heading" <<<"$text" || { echo "doc: ansible-doc orvane.upgrader.$module shows no $heading" >&2; exit 1; }
      done
      echo "doc: ansible-doc orvane.upgrader.$module: $(wc -l <<<"$text") lines"
    done
    "$python" "$source/tests/ansible/module_options_check.py" firmware firmware_info
    ;;
  *) echo "usage: $0 units|sanity|doc SOURCE_DIR" >&2; exit 2 ;;
esac
