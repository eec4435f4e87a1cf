#!/usr/bin/env bash
# A rebalance over a snapshot read on the node that runs it, on real
# daemons: the snapshot's file shares all but one block with the live
# file, and its read leaves those blocks cached under the live file's
# addresses.  vrrestripefs -b after vradddisk completes, the daemon lives,
# and the snapshot and the live file read as before, on that node and on
# another one, also once the first node's page pool was filled afresh; a
# block written after the move is copied into the snapshot, the live file
# removed hands it the rest, and a scan after a second disk's addition
# completes as well.  The inode file's own inode stays at the disks'
# reserved inode-0 sector through both scans, and an offline check after
# each finds every allocated subblock referenced and the snapshot's inodes
# readable.
#   karvd_restripe_snapshot_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
extra_cfg="pagepool 32M"
. "$src/cfgmgr/karvd_mount_lib.sh"
# Only node 1 mounts before the scan: every file is repaired there.
mount_cluster_up 2 256M 2 "-m 2 -M 2 -r 2 -R 2"
mount_ok 1
fs_block_size
sum() { on "$1" "md5sum < $2" | cut -d' ' -f1; }
# The sector of inode 0's first copy, as the descriptor names it.
inode0_sector() { on 1 "$bin/vrdbfs fs1 inode 0" | awk '/Inode address:/ { split($3, a, ":"); print a[2]; exit }'; }
sector0=$(inode0_sector)
[ -n "$sector0" ] || fail "no inode 0 address: $(on 1 "$bin/vrdbfs fs1 inode 0")"
on 1 "head -c $((4 * bsize)) /dev/urandom > /mnt/fs1/f && sync /mnt/fs1/f" || fail "write f"
want=$(sum 1 /mnt/fs1/f)
run 1 "$bin/vrcrsnapshot fs1 s1"
expect 0
# One block overwritten: the snapshot gets its own inode, that block, and
# ditto entries for the three others.
on 1 "dd if=/dev/urandom of=/mnt/fs1/f bs=$bsize seek=1 count=1 conv=notrunc,fsync status=none" ||
  fail "overwrite block 1"
live=$(sum 1 /mnt/fs1/f)
s1=/mnt/fs1/.snapshots/s1/f
[ "$(sum 1 $s1)" = "$want" ] || fail "the snapshot before the rebalance"
# rebalance DISK GROUP: disk DISK added in failure group GROUP, then the
# blocks rebalanced from node 1, whose daemon lives on; the snapshot reads
# as taken.
rebalance() {
  truncate -s 256M "$disks/$1"
  run 1 "$bin/vradddisk fs1 -d '$disks/$1:file:512:$2:1:1'"
  expect 0
  run 1 "$bin/vrrestripefs fs1 -b"
  expect 0 "Scan completed successfully."
  dpid 1 >/dev/null || fail "node 1's daemon ended in the rebalance onto $1: $(on 1 'tail -n 30 /tmp/d.err')"
  [ "$(sum 1 $s1)" = "$want" ] || fail "node 1: the snapshot after the rebalance onto $1"
  [ "$(inode0_sector)" = "$sector0" ] ||
    fail "inode 0 left its reserved sector $sector0 in the rebalance onto $1: $(on 1 "$bin/vrdbfs fs1 inode 0" | grep 'Inode address')"
}
rebalance d3 1
[ "$(sum 1 /mnt/fs1/f)" = "$live" ] || fail "node 1: the live file after the rebalance"
# Offline, the check finds every allocated subblock referenced.
umount_ok 1
fsck_after_unmount
expect 0
mount_ok 1
# Other data through node 1's page pool, then the two files again.
on 1 "head -c 48M /dev/urandom > /mnt/fs1/big && cat /mnt/fs1/big > /dev/null" || fail "big file"
[ "$(sum 1 $s1)" = "$want" ] || fail "node 1: the snapshot once the page pool was refilled"
[ "$(sum 1 /mnt/fs1/f)" = "$live" ] || fail "node 1: the live file once the page pool was refilled"
# Block 2 written after the move gives the snapshot its own copy of that
# block; a second disk added and a second scan after that.
on 1 "dd if=/dev/urandom of=/mnt/fs1/f bs=$bsize seek=2 count=1 conv=notrunc,fsync status=none" ||
  fail "overwrite block 2: $(on 1 'tail -n 30 /tmp/d.err')"
[ "$(sum 1 $s1)" = "$want" ] || fail "node 1: the snapshot after its copy of block 2"
# The live file removed: the snapshot takes over its blocks, those cached
# here under their places before the move among them.
on 1 "rm /mnt/fs1/f" || fail "remove f: $(on 1 'tail -n 30 /tmp/d.err')"
[ "$(sum 1 $s1)" = "$want" ] || fail "node 1: the snapshot after the live file's removal"
rebalance d4 2
mount_ok 2
[ "$(sum 2 $s1)" = "$want" ] || fail "node 2: the snapshot after the rebalance"
umount_ok 1
umount_ok 2
fsck_after_unmount
expect 0
echo PASS
