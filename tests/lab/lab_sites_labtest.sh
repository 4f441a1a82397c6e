#!/usr/bin/env bash
# The manual lab's sites for the Ansible rollout (scripts/lab sites): a lab of its own with
# two sites, an sshd on each site host that the controller (upgrader) namespace reaches
# with the written key and known_hosts, listening on the site's lab address only; the
# written inventory works for Ansible; a second call keeps what runs; down removes the
# namespaces, the sshd processes and the lab's files.
#   lab_sites_labtest.sh SOURCE_DIR
# Exit 77 (skipped) where network namespaces cannot be made, unless ORVANE_LAB_REQUIRED=1.
set -uo pipefail
root=$1
lab=$root/scripts/lab
netlab=$root/tests/lab/netlab
name=st$(( $$ % 1000000 ))
state=/var/tmp/orvane-lab-$name
failures=0
fail() { echo "lab_sites_labtest: FAIL: $*" >&2; failures=$((failures + 1)); }

"$lab" sites "$name" --sites 2 --devices 2 --user root > /tmp/lab-sites-$name.out 2>&1
rc=$?
if [ $rc -eq 77 ]; then cat /tmp/lab-sites-$name.out; rm -f /tmp/lab-sites-$name.out; exit 77; fi
trap '"$lab" down "$name" >/dev/null 2>&1; rm -f /tmp/lab-sites-$name.out' EXIT
[ $rc -eq 0 ] || { cat /tmp/lab-sites-$name.out >&2; echo "lab_sites_labtest: scripts/lab sites failed ($rc)" >&2; exit 1; }
grep -q "ansible-playbook -i $state/inventory.yml" /tmp/lab-sites-$name.out || fail "it does not say how to run the rollout"

ssh_site() {
  "$netlab" exec "$name" up -- timeout 20 ssh -F /dev/null -i "$state/id_ed25519" -o BatchMode=yes \
    -o UserKnownHostsFile="$state/known_hosts" -o StrictHostKeyChecking=yes "root@10.90.$1.2" "$2"
}

check_sites() {
  local s said listeners
  for s in 1 2; do
    said=$(ssh_site "$s" 'echo "$(id -un) $HOME"') || fail "site $s: ssh from the controller namespace failed"
    [ "$said" = "root $state/site$s/home" ] || fail "site $s: the session is \"$said\""
    listeners=$("$netlab" exec "$name" "site$s" -- ss -Htln)
    [ "$(awk '{print $4}' <<<"$listeners")" = "10.90.$s.2:22" ] || fail "site $s listens on: $listeners"
  done
  for side in up dev sitedev1 sitedev2; do
    [ -z "$("$netlab" exec "$name" "$side" -- ss -Htln)" ] || fail "something listens in the $side namespace"
  done
}

check_sites
"$lab" sites "$name" >/dev/null 2>&1 || fail "a second scripts/lab sites failed"
[ "$(wc -l < "$state/known_hosts")" = 2 ] || fail "known_hosts after the second call: $(cat "$state/known_hosts")"
check_sites
if command -v ansible >/dev/null; then
  pongs=$("$netlab" exec "$name" up -- env HOME="$state" ANSIBLE_COLLECTIONS_PATH="$state/collections" \
    ANSIBLE_NOCOLOR=1 timeout 120 ansible -i "$state/inventory.yml" sites -m ansible.builtin.ping 2>&1)
  [ "$(grep -c '| SUCCESS' <<<"$pongs")" = 2 ] || fail "ansible ping of the sites: $pongs"
else
  fail "ansible is missing (scripts/setup installs ansible-core)"
fi

pids=$(for s in 1 2; do cat "$state/site$s/sshd.pid"; done)
"$lab" down "$name" >/dev/null 2>&1 || fail "scripts/lab down failed"
# An ended sshd may stay a zombie for a moment until its parent (init) reaps it.
running() { local state; state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null); [ -n "$state" ] && [ "$state" != Z ]; }
for pid in $pids; do
  for _ in $(seq 50); do running "$pid" || break; sleep 0.1; done
  running "$pid" && fail "sshd $pid outlived the lab"
done
[ ! -e "$state" ] || fail "$state is left after down"
ip netns list | grep -q "orvl$name" && fail "namespaces are left after down: $(ip netns list | grep "orvl$name")"
[ $failures -eq 0 ] && echo "lab_sites_labtest: passed"
[ $failures -eq 0 ]
