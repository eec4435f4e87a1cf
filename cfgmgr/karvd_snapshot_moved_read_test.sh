#!/usr/bin/env bash
# A snapshot's blocks shared with the live file, partly read on node 1 and
# so cached there under the live file's addresses, then rebalanced onto an
# added disk; node 2 fills the file system, which takes places the move
# freed.  Node 1 then reads another part of each block: the snapshot's
# bytes, not the fill's.
#   karvd_snapshot_moved_read_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
extra_cfg="pagepool 32M"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 256M 2 "-m 2 -M 2 -r 2 -R 2"
mount_ok 1
mount_ok 2
fs_block_size
nb=16 page=4096
on 1 "head -c $((nb * bsize)) /dev/urandom > /mnt/fs1/f && sync /mnt/fs1/f && cp /mnt/fs1/f /tmp/want" ||
  fail "write f"
run 1 "$bin/vrcrsnapshot fs1 s1"
expect 0
# The snapshot's own inode and block 1; ditto entries for the others.
on 1 "dd if=/dev/urandom of=/mnt/fs1/f bs=$bsize seek=1 count=1 conv=notrunc,fsync status=none" ||
  fail "overwrite block 1"
s1=/mnt/fs1/.snapshots/s1/f
# pages FILE AT: the page at byte AT of each block of FILE, on node 1.
pages() {
  on 1 "for b in \$(seq 0 $((nb - 1))); do
  dd if=$1 bs=$page skip=\$(((b * $bsize + $2) / $page)) count=1 status=none | md5sum; done"
}
# Only the first page of each block in node 1's cache.
pages "$s1" 0 >/dev/null || fail "read the snapshot's first pages"
truncate -s 256M "$disks/d3"
run 1 "$bin/vradddisk fs1 -d '$disks/d3:file:512:1:1:1'"
expect 0
run 1 "$bin/vrrestripefs fs1 -b"
expect 0 "Scan completed successfully."
# Until the only disk of failure group 2 is full, and on disk.
on 2 "head -c 1G /dev/zero | tr '\\0' Z > /mnt/fs1/fill" 2>/dev/null && fail "fs1 took 1G"
on 2 "sync /mnt/fs1/fill" || fail "sync the fill"
got=$(pages "$s1" $((bsize / 2))) want=$(pages /tmp/want $((bsize / 2)))
[ "$got" = "$want" ] ||
  fail "node 1: blocks of the snapshot read other data after the move: $(diff <(echo "$want") <(echo "$got") | grep -c '^>')"
dpid 1 >/dev/null || fail "node 1's daemon ended"
echo PASS
