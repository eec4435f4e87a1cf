#!/usr/bin/env bash
# One file of a cluster written from the mounts of two nodes: node 2 mounts
# first and is the root directory's metanode, so it makes the file and is
# its metanode; node 1 sends it its inode changes and the addresses of the
# blocks it allocates.  Both read back every byte in any interleaving of
# non-overlapping writes, again after a remount; each daemon's disk-I/O
# trace shows that only the metanode writes the file's inode and indirect
# blocks, and that a byte range given back is written and logged; a smaller
# size from node 1 does not shrink the file; a directory changed by its
# metanode is seen anew on node 1.  Then the metanode's daemon is killed
# with -9, and later the manager's: each time the other node takes the
# file's role over with the addresses it queued, and the file reads whole.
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
# A third node, which mounts nothing, keeps the quorum when node 2 fails.
mount_cluster_up 3

for i in 2 1; do mount_ok "$i"; done
# The daemons' physical-I/O and metanode-role records from here on.
for i in 1 2; do
  run "$i" "$bin/karvadm trace io 1 mnode 1"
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
# check_both WHEN [NODES]: both nodes read the whole file, node 2 first
# unless NODES say otherwise: after a remount the first node to want the
# file becomes its metanode.
check_both() {
  for i in ${2:-2 1}; do
    run "$i" "stat -c %s $f && cmp $f $want && echo same"
    [ "$out" = "$((size0 + tail))"$'\n'same ] || fail "node $i reads $1: $out"
  done
}
check_both "after the writes"
for i in 1 2; do umount_ok "$i"; done
for i in 2 1; do mount_ok "$i"; done
check_both "after a remount"

# The disk writes in each node's trace by file and block (the file's inode
# is block INO of the inode file 0, an indirect block is block -1): the
# records of hook START_IO, whose words are write, file, block, buffer
# type, disk, sector and sectors in hexadecimal.
START_IO=30706602
ino=$(printf %X "$(on 2 "stat -c %i $f")")
# writes I FILE BLOCK [TYPE [FROM]]: how many writes of that file's block
# (a pattern) and buffer type (a pattern) node I's trace holds from its
# line FROM on.
writes() {
  on "$1" "tail -n +${5:-1} /tmp/trace.txt |
    awk '\$2 == \"$START_IO\" && \$4 == 1 && \$5 == \"$2\" && \$6 ~ /^$3\$/ && \$7 ~ /^${4:-.*}\$/' | wc -l"
}
[ "$(writes 1 "$ino" '[0-9A-E][0-9A-F]*')" -gt 0 ] || fail "node 1 wrote no data block of the file"
[ "$(writes 1 0 "$ino")" = 0 ] || fail "node 1 wrote the file's inode"
[ "$(writes 1 "$ino" FFFFFFFF)" = 0 ] || fail "node 1 wrote an indirect block of the file"
[ "$(writes 2 0 "$ino")" -gt 0 ] || fail "the metanode did not write the file's inode"
[ "$(writes 2 "$ino" FFFFFFFF)" -gt 0 ] || fail "the metanode did not write an indirect block"

# Node 1 lists the root directory; node 2, its metanode, adds a name and
# removes one: node 1 gives its range of the directory back, which drops
# its kernel's view of the directory, and its next look shows the change.
run 2 "touch /mnt/fs1/g1 /mnt/fs1/g2"
expect 0
run 1 "ls /mnt/fs1 | tr '\n' ' '"
expect 0 "f g1 g2 "
run 2 "touch /mnt/fs1/g3 && rm /mnt/fs1/g1"
expect 0
run 1 "ls /mnt/fs1 | tr '\n' ' '; stat /mnt/fs1/g1"
[ "$rc" = 1 ] && grep -q "^f g2 g3 " <<<"$out" || fail "node 1 sees an old directory: $out"

# The metanode's daemon killed with -9 while node 1 has queued addresses of
# blocks it wrote: once node 2 is recovered, node 1's sync finds no
# metanode, node 1 takes the role over and enters the addresses it queued
# (its trace says how many; the chain must then be empty), and the file
# reads back whole on both nodes, again after a remount.
more=$((2 * bs))
head -c $((2 * more)) /dev/urandom >> "$want"
# node_put I OFFSET: node I writes MORE bytes of the wanted ones there.
node_put() {
  run "$1" "dd if=$want of=$f bs=$bs iflag=skip_bytes,count_bytes oflag=seek_bytes skip=$2 seek=$2 count=$more conv=notrunc,nocreat status=none"
  expect 0
}
# The metanode reads what node 1 wrote: node 1's blocks are on disk and
# its log forced by the time it gives its byte range back (log data is
# buffer type 14).  Write-behind may have written them sooner: the block
# written in place goes to disk before the new one above it is committed.
mark=$(($(on 1 "wc -l < /tmp/trace.txt") + 1))
node_put 1 $((size0 + tail))
run 2 "cmp $f $want -i $((size0 + tail)) -n $more && echo same"
expect 0 same
[ "$(writes 1 "$ino" '.*' 6 $mark)" -gt 0 ] || fail "node 1 gave its range back unwritten"
[ "$(writes 1 FFFFFFFF '.*' E $mark)" -gt 0 ] || fail "node 1 gave its range back with its log not forced"
node_put 1 $((size0 + tail + more))
on 2 'kill -KILL $(pgrep -P $(cat /tmp/d.pid) karvd)'
wait_on 1 "grep -q 'Recovered 1 nodes.' /tmp/d.out" 60 || fail "node 1 did not recover node 2"
run 1 "sync $f && cmp $f $want && echo same"
expect 0 same
# took_role I FROM: node I's trace from its line FROM on shows it took the
# file's role over and entered some queued addresses.
took_role() {
  on "$1" "tail -n +$2 /tmp/trace.txt | grep -q 'text \"MetaNodeBegin: inode $((16#$ino)) entered [1-9]'" ||
    fail "node $1 did not enter its addresses: $(on "$1" 'grep MetaNode /tmp/trace.txt')"
}
took_role 1 $mark
on 2 "[ -s /tmp/d.rc ]" || fail "the killed daemon did not end"
start 2
wait_on 2 "[ \$(grep -c 'karvd ready' /tmp/d.out) -ge 2 ]" 60 || fail "node 2: no second 'karvd ready'"
size0=$(($(stat -c %s "$want") - tail))
check_both "after node 2 failed"
for i in 1 2; do umount_ok "$i"; done
# The mount that the restarted daemon made itself is ended with the unmount.
for i in 2 1; do mount_ok "$i"; done
check_both "after node 2 failed and a remount" "1 2"

# The manager's daemon killed with -9: node 1 is now the file's metanode
# too.  Node 2 takes the manager's role over, recovers node 1 and then the
# file's role, entering what it queued; node 1's restarted daemon is ready
# again and reads the file whole.  Then node 2, the manager and metanode,
# fails while node 1 reads the file from several processes at once.
run 2 "$bin/karvadm trace io 1 mnode 1"
expect 0
mark=$(($(on 2 "wc -l < /tmp/trace.txt") + 1))
head -c $more /dev/urandom >> "$want"
node_put 2 $((size0 + tail))
size0=$((size0 + more))
on 1 'kill -KILL $(pgrep -P $(cat /tmp/d.pid) karvd)'
wait_on 2 "grep -q 'Recovered 1 nodes.' /tmp/d.out" 60 || fail "node 2 did not recover node 1"
run 2 "$bin/vrlsmgr fs1"
grep -q "^fs1  *2 " <<<"$out" || fail "node 2 is not the manager: $out"
run 2 "sync $f && cmp $f $want && echo same"
expect 0 same
took_role 2 $mark
on 1 "[ -s /tmp/d.rc ]" || fail "the killed manager's daemon did not end"
start 1
wait_on 1 "[ \$(grep -c 'karvd ready' /tmp/d.out) -ge 2 ]" 60 || fail "node 1: no second 'karvd ready'"
check_both "after the manager failed"

# Node 2, the manager and the file's metanode, killed with -9 while node 1,
# which has read the file, reads it again at once from several processes:
# they all take the file's role over together, and every one of them reads
# it whole (none sees the blocks of the tree the others are rebuilding as
# holes).
on 2 'kill -KILL $(pgrep -P $(cat /tmp/d.pid) karvd)'
run 1 "for k in 1 2 3 4; do (cmp $f $want && echo same) & done; wait"
[ "$out" = $'same\nsame\nsame\nsame' ] || fail "node 1 reads after its metanode failed: $out"
wait_on 1 "[ \$(grep -c 'Recovered 1 nodes.' /tmp/d.out) -ge 2 ]" 60 || fail "node 1 did not recover node 2"
echo "mount metanode test passed"
