#!/usr/bin/env bash
# Space as users count on it, on two real daemons of cluster type LC: a
# file written on one node shows in the other's df within seconds, and
# removed there gives its space back on both; two nodes filling the file
# system at once get ENOSPC, stay mounted and keep what was written, and
# write again after removes; remounts in either order keep every file
# whole through a second fill; a device number survives a remount; a disk
# shortened under the mount gives an I/O error and a living daemon.
#   karvd_space_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 256M
for i in 2 1; do mount_ok "$i"; done
used() { on "$1" "df -k --output=used /mnt/fs1 | tail -1" | tr -d ' '; }

# Written on the manager's node: the other node's df shows it within
# seconds (its statfs asks the manager's figures anew), not at its next
# periodic sync; removed on that node: the space is back on both.
w=$(on 1 "$bin/vrlsmgr" | awk '$1 == "fs1" {print $2}')
r=$((3 - w))
base=$(used "$r")
run "$w" "dd if=/dev/zero of=/mnt/fs1/big bs=1M count=200 2>/dev/null && ls -l /mnt/fs1/big"
expect 0
wait_on "$r" "[ \$(df -k --output=used /mnt/fs1 | tail -1) -ge $((base + 190000)) ]" 10 ||
  fail "node $r after node $w's write: $(used "$r") KiB used, $base before"
run "$r" "rm /mnt/fs1/big"
expect 0
# The remover's own figure follows its free within moments (a benchmark
# times it); under a loaded machine the free's last step may lag the rm.
for i in "$r" "$w"; do
  wait_on "$i" "[ \$(df -k --output=used /mnt/fs1 | tail -1) -lt $((base + 8192)) ]" 10 ||
    fail "node $i after node $r's remove: $(used "$i") KiB used, $base before"
done

# Two nodes fill it at once.
run 1 "head -c 3000000 /dev/urandom > /mnt/fs1/keep && md5sum /mnt/fs1/keep"
expect 0
keep=$out
on 1 "dd if=/dev/urandom of=/mnt/fs1/a bs=1M count=1000 > /tmp/fill.out 2>&1" &
fill1=$!
run 2 "dd if=/dev/urandom of=/mnt/fs1/b bs=1M count=1000"
wait "$fill1" || true
grep -q "No space left on device" <<<"$out" || fail "node 2's fill: $out"
on 1 "grep -q 'No space left on device' /tmp/fill.out" || fail "node 1's fill: $(on 1 'cat /tmp/fill.out')"
run 1 "md5sum /mnt/fs1/a /mnt/fs1/b"
expect 0
sums="$keep"$'\n'"$out"
for i in 1 2; do
  mounted "$i" || fail "node $i: unmounted by a full file system"
  run "$i" "echo '$sums' | md5sum -c --quiet -"
  expect 0
done
# Removed on the other nodes, written again at once.
run 2 "rm /mnt/fs1/a"
expect 0
run 1 "rm /mnt/fs1/b && dd if=/dev/zero of=/mnt/fs1/c bs=1M count=60 2>&1 | tail -1"
expect 0
grep -q "^62914560 bytes" <<<"$out" || fail "node 1's write after the removes: $out"
run 2 "dd if=/dev/zero of=/mnt/fs1/d bs=1M count=60 2>&1 | tail -1"
expect 0
grep -q "^62914560 bytes" <<<"$out" || fail "node 2's write after the removes: $out"
run 1 "md5sum /mnt/fs1/c /mnt/fs1/d /mnt/fs1/keep && mknod /mnt/fs1/dev81 b 8 1"
expect 0
sums=$out

# Remounts in either order, then a second fill: no block is both free and
# in use, so what was written stays whole.
for order in "2 1" "1 2"; do
  for i in $order; do umount_ok "$i"; done
  for i in $order; do mount_ok "$i"; done
done
run 2 "dd if=/dev/urandom of=/mnt/fs1/e bs=1M count=1000"
grep -q "No space left on device" <<<"$out" || fail "the second fill: $out"
for i in 1 2; do
  run "$i" "echo '$sums' | md5sum -c --quiet - && stat -c '%t:%T' /mnt/fs1/dev81"
  [ "$(tail -1 <<<"$out")" = "8:1" ] || fail "node $i after remounts and a fill: $out"
done

# A disk shortened under the mount: its reads fail, the daemons live.
umount_ok 2
umount_ok 1
mount_ok 1
truncate -s 16M "$disks/d2"
run 1 "cat /mnt/fs1/e > /dev/null"
[ "$rc" != 0 ] && grep -q "Input/output error" <<<"$out" || fail "a read past the disk's end: $rc $out"
dpid 1 > /dev/null || fail "node 1's daemon died"
echo "PASS"
