#!/usr/bin/env bash
# A file removed while a node still has it open, and that node's daemon
# killed with -9 before its last close: the manager's recovery finishes the
# removal (the inode map marked the file to be deleted), so the space and
# the inode come back on the surviving node, as on a local disk after the
# holder's exit.  Before that, a file that node 1 removes at its last close
# while node 2 still has it open stays node 2's to write and read until
# node 2 closes it, also when node 1 had taken the file's metanode role
# from node 2 before node 2 opened it, and when node 2's kernel never
# learnt of the removal.  Three daemons: node 3 keeps the quorum.
#   mount_deferred_delete_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3 512M
for i in 1 2; do mount_ok "$i"; done
# used I: the blocks (of the file system's block size) df counts as used on
# node I's mount; the file takes 256 of them.
used() { on "$1" "stat -f -c '%b %f' /mnt/fs1 | awk '{ print \$1 - \$2 }'"; }
# space_back FILE LIMIT: node 1 counts fewer than LIMIT blocks more than
# before, within a minute (the freed blocks reach node 1's count once the
# manager's view has them), and node 2 lists no FILE.
space_back() {
  local k
  for k in $(seq 60); do
    now=$(used 1)
    [ "$((now - before))" -lt "$2" ] && break
    sleep 1
  done
  [ "$((now - before))" -lt "$2" ] || fail "$1 did not give its space back: $before -> $now"
  run 2 "ls -A /mnt/fs1 | grep -c $1 || true"
  expect 0 0
}
before=$(used 1)

# Node 2 takes the file's metanode role with a truncation, node 1 takes it
# back with its own; node 2 then opens the file and holds it while node 1
# opens, writes, removes and closes it.  Node 2 still writes and reads its
# file, and the space comes back once node 2 closes it.
run 1 "head -c 16M /dev/urandom > /mnt/fs1/open2 && sync /mnt/fs1/open2"
expect 0
run 2 "truncate -s 16777217 /mnt/fs1/open2 && cat /mnt/fs1/open2 > /dev/null"
expect 0
run 1 "truncate -s 16777216 /mnt/fs1/open2"
expect 0
rm -f "$disks/open2.ready" "$disks/open2.go"
on 2 "python3 -c '
import os, sys, time
fd = os.open(\"/mnt/fs1/open2\", os.O_RDWR)
open(\"$disks/open2.ready\", \"w\").close()
while not os.path.exists(\"$disks/open2.go\"):
    time.sleep(0.05)
try:
    os.pwrite(fd, b\"written\", 100)
    os.fsync(fd)
    print(os.pread(fd, 7, 100).decode())
except OSError as e:
    print(e)
os.close(fd)
'" > "$disks/open2.out" 2>&1 &
wait_on 2 "[ -e $disks/open2.ready ]" || fail "node 2 did not open the file"
run 1 "exec 3<>/mnt/fs1/open2 && echo abc >&3 && rm /mnt/fs1/open2 && exec 3>&- && sync /mnt/fs1"
expect 0
touch "$disks/open2.go"
wait
[ "$(cat "$disks/open2.out")" = written ] ||
  fail "node 2's write into its open file that node 1 removed: $(cat "$disks/open2.out")"
space_back open2 20

# The removal's revoke reaches node 2 before node 2 noted the kernel's node
# for the file (a trigger point stands for that race): the kernel is never
# told of the removal, and would keep its node, and the file with it, until
# the unmount.  Node 2's last close tells it, the file is destroyed, and
# the space comes back then.
run 1 "head -c 16M /dev/urandom > /mnt/fs1/unseen && sync /mnt/fs1/unseen"
expect 0
run 2 "$bin/karvadm test trigger destroyRevokeBeforeNodeNoted 1"
expect 0
rm -f "$disks/unseen.ready" "$disks/unseen.go"
on 2 "setsid -f sh -c 'exec 3</mnt/fs1/unseen; touch $disks/unseen.ready
  while [ ! -e $disks/unseen.go ]; do sleep 0.1; done' </dev/null >/dev/null 2>&1"
wait_on 2 "[ -e $disks/unseen.ready ]" || fail "node 2 did not open the file"
run 1 "rm /mnt/fs1/unseen && sync /mnt/fs1"
expect 0
touch "$disks/unseen.go"
space_back unseen 20
run 2 "$bin/karvadm test trigger destroyRevokeBeforeNodeNoted -1"
expect 0

run 2 "head -c 64M /dev/urandom > /mnt/fs1/held && sync /mnt/fs1/held"
expect 0
# Node 2 holds the file open in a process of its own, then removes it.
rm -f "$disks/held.ready"
on 2 "setsid -f sh -c 'exec 3</mnt/fs1/held; touch $disks/held.ready; sleep 600' </dev/null >/dev/null 2>&1"
wait_on 2 "[ -e $disks/held.ready ]" || fail "node 2 did not open the file"
run 2 "rm /mnt/fs1/held && sync /mnt/fs1"
expect 0
held=$(used 1)
[ "$((held - before))" -ge 200 ] || fail "the held file takes no space: $before -> $held"
on 2 'kill -KILL $(pgrep -P $(cat /tmp/d.pid) karvd)'
wait_on 1 "grep -q 'Recovered 1 nodes.' /tmp/d.out" 60 || fail "node 1 did not recover node 2"
space_back held 50
echo "mount deferred delete test passed"
