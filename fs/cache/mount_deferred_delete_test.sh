#!/usr/bin/env bash
# A file removed while a node still has it open, and that node's daemon
# killed with -9 before its last close: the manager's recovery finishes the
# removal (the inode map marked the file to be deleted), so the space and
# the inode come back on the surviving node, as on a local disk after the
# holder's exit.  Three daemons: node 3 keeps the quorum.
#   mount_deferred_delete_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3 512M
for i in 1 2; do mount_ok "$i"; done
# used I: the blocks (of the file system's block size) df counts as used on
# node I's mount; the file takes 256 of them.
used() { on "$1" "stat -f -c '%b %f' /mnt/fs1 | awk '{ print \$1 - \$2 }'"; }
before=$(used 1)
run 2 "head -c 64M /dev/urandom > /mnt/fs1/held && sync /mnt/fs1/held"
expect 0
# Node 2 holds the file open in a process of its own, then removes it.
run 2 "setsid -f sh -c 'exec 3</mnt/fs1/held; sleep 600' </dev/null >/dev/null 2>&1 && sleep 0.5 && rm /mnt/fs1/held && sync /mnt/fs1"
expect 0
held=$(used 1)
[ "$((held - before))" -ge 200 ] || fail "the held file takes no space: $before -> $held"
on 2 'kill -KILL $(pgrep -P $(cat /tmp/d.pid) karvd)'
wait_on 1 "grep -q 'Recovered 1 nodes.' /tmp/d.out" 60 || fail "node 1 did not recover node 2"
# The freed blocks reach node 1's count once the manager's view has them.
for k in $(seq 60); do
  now=$(used 1)
  [ "$((now - before))" -lt 50 ] && break
  sleep 1
done
[ "$((now - before))" -lt 50 ] || fail "the removed file's space did not come back: $before -> $held -> $now"
run 1 "ls -A /mnt/fs1 | grep -c held || true"
expect 0 0
echo "mount deferred delete test passed"
