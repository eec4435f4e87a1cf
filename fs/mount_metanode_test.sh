#!/usr/bin/env bash
# One file of a two-node cluster written from both mounts: node 2 mounts
# first and is the root directory's metanode, so it makes the file and is
# its metanode; node 1 sends it its inode changes and the addresses of the
# blocks it allocates.  Both read back every byte in any interleaving of
# non-overlapping writes, again after a remount; the disk-I/O trace of each
# node's host shows that only the metanode writes the file's inode and
# indirect blocks; a smaller size from node 1 does not shrink the file.
#   mount_metanode_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [BLOCKS]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
blocks=${6:-40}
. "$src/cfgmgr/karvd_mount_lib.sh"
# Each daemon's trace device: a FIFO whose reader keeps it open for writing
# too, so that a restarted daemon finds it again.
trace=$(dirname "$host")/../trace/karvtrace
trace_device() {
  on "$1" "$trace mkdev /dev/trace0 &&
    setsid -f sh -c 'exec 3<>/dev/trace0; exec $trace read /dev/trace0' >/tmp/trace.txt 2>&1"
}
mount_before_start=trace_device
mount_cluster_up 2

for i in 2 1; do mount_ok "$i"; done
# The daemons' physical-I/O records from here on.
for i in 1 2; do
  run "$i" "$bin/karvadm trace io 1"
  expect 0
done

# The bytes both nodes write, and the file as it must read: BLOCKS blocks,
# the last one a fragment of 6 subblocks, then an append that expands it.
bs=262144
piece=4096
size0=$(((blocks - 1) * bs + 12 * piece))
tail=20000
want=$disks/want
head -c $((size0 + tail)) /dev/urandom > "$want"
f=/mnt/fs1/f
run 2 "touch $f"
expect 0
# put I OFFSET LENGTH [CONV]: node I writes that range of the wanted bytes.
put() {
  run "$1" "dd if=$want of=$f bs=$3 skip=$(($2 / $3)) seek=$(($2 / $3)) count=1 conv=notrunc,nocreat${4:-} status=none"
  expect 0
}
# Whole blocks in turn from each node, then pieces that share blocks; the
# metanode writes the last piece.
for b in $(seq 0 $((blocks - 3))); do put $((1 + b % 2)) $((b * bs)) $bs; done
last=$((size0 / piece - 1))
for p in $(seq $(((blocks - 2) * bs / piece)) $last); do
  put $((2 - (last - p) % 2)) $((p * piece)) $piece
done
# Node 1 rewrites its first block and syncs it: the size it sends is below
# the metanode's and leaves the file as long as it is.
put 1 0 $bs ",fsync"
run 2 "stat -c %s $f"
expect 0 "$size0"
# Node 1 appends past the fragment.
run 1 "dd if=$want of=$f bs=$tail iflag=skip_bytes skip=$size0 oflag=append conv=notrunc,nocreat status=none"
expect 0
hold_if_asked
check_both() {
  for i in 1 2; do
    run "$i" "stat -c %s $f && cmp $f $want && echo same"
    [ "$out" = "$((size0 + tail))"$'\n'same ] || fail "node $i reads $1: $out"
  done
}
check_both "after the writes"
for i in 1 2; do umount_ok "$i"; done
for i in 2 1; do mount_ok "$i"; done
check_both "after a remount"

# The disk writes in each node's trace by file and block (the file's inode
# is block INO of the inode file 0, an indirect block is block -1).
ino=$(printf %X "$(on 2 "stat -c %i $f")")
writes() {
  on "$1" "awk '\$2 == \"30706602\" && \$4 == 1 && \$5 == \"$2\" && \$6 ~ /^$3\$/' /tmp/trace.txt | wc -l"
}
[ "$(writes 1 "$ino" '[0-9A-E][0-9A-F]*')" -gt 0 ] || fail "node 1 wrote no data block of the file"
[ "$(writes 1 0 "$ino")" = 0 ] || fail "node 1 wrote the file's inode"
[ "$(writes 1 "$ino" FFFFFFFF)" = 0 ] || fail "node 1 wrote an indirect block of the file"
[ "$(writes 2 0 "$ino")" -gt 0 ] || fail "the metanode did not write the file's inode"
[ "$(writes 2 "$ino" FFFFFFFF)" -gt 0 ] || fail "the metanode did not write an indirect block"
echo "mount metanode test passed"
