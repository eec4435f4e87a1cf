#!/usr/bin/env bash
# Damaged metadata on two real daemons of cluster type LC: with bits flipped
# all over both disks, a command on the node that reads the damage says so
# in the system's words and fails, the mounts on both nodes fail and leave
# the file system unmounted, and both daemons live.
#   karvd_damaged_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 256M
for i in 1 2; do mount_ok "$i"; done
for i in 1 2; do
  run "$i" "mkdir -p /mnt/fs1/d$i && for j in \$(seq 50); do echo $i.\$j > /mnt/fs1/d$i/f\$j; done"
  expect 0
done
for i in 2 1; do umount_ok "$i"; done
python3 - "$disks/d1" "$disks/d2" <<'PY'
import os, random, sys
random.seed(88)
for path in sys.argv[1:]:
  size = os.path.getsize(path)
  with open(path, "r+b") as f:
    for _ in range(30000):
      at = random.randrange(size)
      f.seek(at)
      b = f.read(1)[0]
      f.seek(at)
      f.write(bytes([b ^ (1 << random.randrange(8))]))
PY
# Started again, so that nothing of the file system is left in memory (a
# daemon that loses its quorum ends by itself).
restart() {
  for i in 2 1; do
    if p=$(dpid "$i"); then on "$i" "kill $p" || true; fi
  done
  for i in 1 2; do
    wait_on "$i" "[ -s /tmp/d.rc ]" 30 || fail "node $i's daemon did not stop"
    on "$i" ": > /tmp/d.out"
  done
  start_in_order 2
}
restart
reasons="^(Inconsistency in file system metadata|Log recovery failed|Unable to access vital system metadata)"
run 1 "$bin/vrdf fs1"
[ "$rc" != 0 ] || fail "vrdf on damaged metadata succeeded: $out"
grep -qE "$reasons" <<<"$out" || fail "vrdf on damaged metadata, no clear error: $rc $out"
grep -qE "Operation canceled|Operation not permitted" <<<"$out" && fail "vrdf on damaged metadata: $out"
# The other node's mount fails too, and never as cancelled or refused.
mount_fs 2
[ "$rc" != 0 ] || fail "node 2's mount of damaged metadata succeeded: $out"
grep -qE "Operation canceled|Operation not permitted" <<<"$out" && fail "node 2's mount: $out"
mounted 2 && fail "node 2: fs1 mounted over damaged metadata"
mount_fs 1
[ "$rc" != 0 ] || fail "the mount of damaged metadata succeeded: $out"
mounted 1 && fail "node 1: fs1 mounted over damaged metadata"
for i in 1 2; do dpid "$i" > /dev/null || fail "node $i's daemon died"; done
# Node 2 mounting while node 1 finds the damage: its mount ends at once
# with the failure, never after waiting for a mount request that its own
# file system's panic holds back.
restart
on 1 "$bin/vrdf fs1 > /dev/null 2>&1" &
started=$SECONDS
mount_fs 2
wait
[ "$rc" != 0 ] || fail "node 2's mount during the manager's failure succeeded: $out"
(( SECONDS - started < 30 )) || fail "node 2's mount during the manager's failure waited: $out"
grep -qE "Operation canceled|Operation not permitted|Broken pipe" <<<"$out" && fail "node 2's mount: $out"
mounted 2 && fail "node 2: fs1 mounted during the manager's failure"
for i in 1 2; do dpid "$i" > /dev/null || fail "node $i's daemon died"; done
echo "PASS"
