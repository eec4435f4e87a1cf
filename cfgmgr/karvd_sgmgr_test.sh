#!/usr/bin/env bash
# Three daemons of cluster type LC with their group services in node
# namespaces and the file-system manager: the configuration manager
# appoints a manager, whose gate runs the console's test operation; a move
# of the manager quiesces it, it resigns and the next node takes over in a
# thread, reading the descriptor (which fails for a file system whose
# disks do not exist: the new manager reports the failed takeover).
# A second file system lies on two "file" disks that every node sees: its
# new manager reads the descriptor, queries every node and reports the
# takeover done; when that manager is killed, another node is appointed.
#   karvd_sgmgr_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR SGTESTFS
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
sgtestfs=$(realpath "$6")
bin=$(cd "$(dirname "$karvd")/../cfgmgr" && pwd)
name=$("$nodes" name km $$)
. "$src/quintal/karvd_test_lib.sh"
# The shared disks lie in the build tree, which every node sees.
fs=${name}fs
disks=$(cd "$(dirname "$host")/../.." && pwd)/sgmgr-$name
mkdir -p "$disks"
undo() {
  for i in $(seq 1 $node_count); do on "$i" "rm -f /dev/$fs" 2>/dev/null || true; done
  cleanup
  rm -rf "$disks"
}
trap undo EXIT
seeds=$("$sgtestfs" "$fs" "$disks" </dev/null 2>/dev/null | tail -1)
[ -n "$seeds" ] || fail "no test file system written"
karvd_nodes_up 3
start_first
wait_on 1 "grep -q 'Cluster type: .LC.' /tmp/d.err" || fail "node 1: no cluster type"
start 2
start 3
for i in 1 2 3; do
  wait_on "$i" "grep -q 'karvd ready' /tmp/d.out" 60 || fail "node $i: no 'karvd ready'"
  on "$i" "printf '%s\n' 'fs1 rw,disks=/tmp/nodisk1;/tmp/nodisk2 /mnt/fs1' '$fs rw,disks=$seeds /mnt/$fs' > /var/karv/etc/filesystems
[ -e /dev/$fs ] || mknod /dev/$fs c 1 3"
done
h1=$(on 1 hostname) h2=$(on 2 hostname) h3=$(on 3 hostname)

# The file system on disks: node 2 is appointed, then the manager moves to
# node 3, which takes over at once: it reads the descriptor from the disks,
# every node answers its takeover query, and it reports the takeover done.
run 1 "$bin/vrchmgr $fs 2"
expect 0 "Node 2 ($h2) appointed as manager for $fs."
run 1 "$bin/vrchmgr $fs 3"
wait_on 1 "grep -q 'Node 3 ($h3) completed take over for $fs.' /tmp/d.out" 60 ||
  fail "no takeover by node 3: $out $(on 1 'cat /tmp/d.out') $(on 3 'cat /tmp/d.out /tmp/d.err')"
on 3 "! grep -q 'takeover failed' /tmp/d.out /tmp/d.err" || fail "node 3's takeover failed"
# The manager is killed: the configuration manager appoints another node.
on 3 "kill -KILL \$(pgrep -P \$(cat /tmp/d.pid) karvd)"
wait_on 1 "grep -Eq 'Node [12] \(.*\) appointed as manager for $fs.' /tmp/d.out" 60 ||
  fail "no manager after the kill: $(on 1 'cat /tmp/d.out')"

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
# resigns when its gate has drained, and node 1 takes over at once.
run 1 "$bin/vrchmgr fs1 1"
wait_on 1 "grep -q 'Node 1 ($h1) appointed as manager for fs1.' /tmp/d.out" 60 ||
  fail "node 1 not appointed: $out $(on 1 'cat /tmp/d.out')"
# The takeover thread reads the descriptor from the disks listed.
wait_on 1 "grep -q 'File system manager takeover failed.' /tmp/d.err /tmp/d.out" 60 ||
  fail "node 1 did not run the takeover: $(on 1 'cat /tmp/d.out /tmp/d.err')"
for i in 1 2; do
  on "$i" "[ -z \"\$(cat /tmp/d.rc 2>/dev/null)\" ]" || fail "node $i ended: $(on $i 'cat /tmp/d.err')"
done
echo "karvd file-system manager test passed"
