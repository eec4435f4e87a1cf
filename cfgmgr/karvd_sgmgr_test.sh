#!/usr/bin/env bash
# Three daemons of cluster type LC with their group services in node
# namespaces and the file-system manager: the configuration manager
# appoints a manager, whose gate runs the console's test operation; a move
# of the manager quiesces it, it resigns and the next node takes over in a
# thread, re-reading the descriptor (which fails here: the file system's
# disks do not exist, so the new manager reports the failed takeover).
#   karvd_sgmgr_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
bin=$(cd "$(dirname "$karvd")/../cfgmgr" && pwd)
name=km$(( $$ % 100000 ))
. "$src/quintal/karvd_test_lib.sh"
karvd_nodes_up 3
start 1
wait_on 1 "grep -q 'Cluster type: .LC.' /tmp/d.err" || fail "node 1: no cluster type"
sleep 2
start 2
start 3
for i in 1 2 3; do
  wait_on "$i" "grep -q 'karvd ready' /tmp/d.out" 60 || fail "node $i: no 'karvd ready'"
  on "$i" "printf '%s\n' 'fs1 rw,disks=/tmp/nodisk1;/tmp/nodisk2 /mnt/fs1' > /var/karv/etc/filesystems"
done
h2=$(on 2 hostname) h3=$(on 3 hostname)
run() { rc=0; out=$(on "$1" "$2" 2>&1) || rc=$?; }
expect() {   # expect RC TEXT: the last command's status and a line of its output
  [ "$rc" = "$1" ] || fail "status $rc, not $1, output: $out"
  [ -z "${2:-}" ] || grep -qxF -- "$2" <<<"$out" || fail "no line '$2' in: $out"
}

# The appointment: node 2 accepts it from the configuration manager.
run 1 "$bin/vrchmgr /dev/fs1 2"
expect 0 "Node 2 ($h2) appointed as manager for fs1."
# Its gate admits a test operation at priority 3.
run 2 "$bin/karvadm test sgmop fs1 3 1"
wait_on 2 "grep -q 'sg_test_op(id-1, 3, 1) returning 0' /tmp/d.out" 30 ||
  fail "no test operation on the manager: $(on 2 'cat /tmp/d.out')"
on 2 "grep -q 'sg_test_op(id-1, 3, 1) delaying 1 sec ...' /tmp/d.out" || fail "no delay line"
# A test operation longer than the gate allows is refused.
run 2 "$bin/karvadm test sgmop fs1 3 3600"
wait_on 2 "grep -q 'sgmop thread ended, err = 22' /tmp/d.out" 30 || fail "a long test operation ran"

# The move: node 2 is quiesced by the configuration manager's request,
# resigns when its gate has drained, and node 3 takes over at once.
run 1 "$bin/vrchmgr fs1 3"
wait_on 1 "grep -q 'Node 3 ($h3) appointed as manager for fs1.' /tmp/d.out" 60 ||
  fail "node 3 not appointed: $out $(on 1 'cat /tmp/d.out')"
# The takeover thread re-reads the descriptor from the disks listed.
wait_on 3 "grep -q 'File system manager takeover failed.' /tmp/d.err /tmp/d.out" 60 ||
  fail "node 3 did not run the takeover: $(on 3 'cat /tmp/d.out /tmp/d.err')"
for i in 1 2 3; do
  on "$i" "[ -z \"\$(cat /tmp/d.rc 2>/dev/null)\" ]" || fail "node $i ended: $(on $i 'cat /tmp/d.err')"
done
echo "karvd file-system manager test passed"
