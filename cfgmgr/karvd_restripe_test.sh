#!/usr/bin/env bash
# Replicas repaired and blocks restriped on three real daemons over two
# file disks in two failure groups (every block and inode twice): files
# written while one disk is stopped are whole on both disks after the
# start and vrrestripefs -r (each block's two copies read straight from the
# disk files and compared byte for byte); vrrestripefs -b after vradddisk
# puts blocks on the new disk (counted per disk before and after); a node
# killed while the scan runs leaves its ranges to the others, the scan
# completes and every file reads back whole; the attribute tool's
# replication refusals.
#   karvd_restripe_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3 256M 2 "-m 2 -M 2 -r 2 -R 2"
for i in 1 2 3; do mount_ok "$i"; done
chattr=$(cd "$bin/../util" && pwd)/vrchattr
fs_block_size

# put FILE NODE TAG N: N blocks of random bytes written on NODE, block k starting with
# the marker "KRV-TAG-k-", so that its copies can be found in the disk files.
put() {
  on "$2" "for k in \$(seq 0 $(($4 - 1))); do m=KRV-$3-\$k-; printf %s \$m; head -c \$(($bsize - \${#m})) /dev/urandom; done > $1 && sync $1"
}
# same_copies TAG N: each of the N blocks marked with TAG lies once on each
# of the two disks (read straight from the disk files), with the same bytes.
same_copies() {
  local k d off sum first
  for k in $(seq 0 $(($2 - 1))); do
    first=""
    for d in 1 2; do
      off=$(grep -obUa -m 1 -- "KRV-$1-$k-" "$disks/d$d" | cut -d: -f1)
      [ -n "$off" ] || fail "block $k of $1 has no copy on disk $d"
      sum=$(dd if="$disks/d$d" bs=512 skip=$((off / 512)) count=$((bsize / 512)) status=none | md5sum)
      [ -z "$first" ] || [ "$sum" = "$first" ] || fail "block $k of $1: the copies differ"
      first=$sum
    done
  done
}
# on_disk N TAG: how many block copies marked with TAG disk N holds (a
# block's old copy stays in the space a move freed).
on_disk() { { grep -oUa -- "KRV-$2-[0-9]*-" "$disks/d$1" || true; } | wc -l; }

# A stopped disk takes no writes: a file written meanwhile has one good
# copy; the start and the restripe make both whole.
put /mnt/fs1/f1 1 "f1$$" 4
run 1 "md5sum /mnt/fs1/f1"
expect 0
sums=$out
run 1 "$bin/vrchdisk fs1 stop -d '$disks/d2'"
expect 0
put /mnt/fs1/f2 2 "f2$$" 4
run 2 "md5sum /mnt/fs1/f2"
expect 0
sums="$sums"$'\n'"$out"
[ "$(on_disk 2 "f2$$")" = 0 ] || fail "the stopped disk took writes"
run 1 "$bin/vrchdisk fs1 start -d '$disks/d2'"
run 3 "$bin/vrrestripefs fs1 -r"
expect 0 "Scan completed successfully."
# With every copy whole, no warning of data at risk or of missing copies.
run 2 "$bin/vrlsdisk fs1"
expect 0
! grep -qE "at risk|properly replicated" <<<"$out" || fail "a warning after the repair: $out"
same_copies "f1$$" 4
same_copies "f2$$" 4
for i in 1 2 3; do
  run "$i" "md5sum -c --quiet - <<<'$sums'"
  expect 0
done

# Bad input of the attribute tool: clear messages, nonzero exits.
run 1 "$chattr -r 3 /mnt/fs1/f1"
[ "$rc" != 0 ] && grep -qF "Valid values are 1 through 2" <<<"$out" || fail "vrchattr -r 3: $out"
run 1 "$chattr -r 2 /mnt/fs1/none"
[ "$rc" != 0 ] && grep -qF "No such file or directory" <<<"$out" || fail "vrchattr of a missing file: $out"

# Rebalance: a disk added in the first failure group takes blocks from the
# others when the blocks are restriped.
for k in $(seq 1 6); do put /mnt/fs1/r$k 1 "r$$" 2; done
# Extended attributes of many files: the attribute file's blocks (one per
# inode) lie under more than one indirect block, and move with the rest.
on 1 "mkdir /mnt/fs1/xa && cd /mnt/fs1/xa &&
  for i in \$(seq 1500); do : > f\$i && setfattr -n user.k -v v\$i f\$i || exit 1; done"
sums="$sums"$'\n'"$(on 1 "md5sum /mnt/fs1/r*")"
truncate -s 256M "$disks/d3"
run 1 "$bin/vradddisk fs1 -d '$disks/d3:file:512:1:1:1'"
expect 0
before="$(on_disk 1 "r$$") $(on_disk 2 "r$$") $(on_disk 3 "r$$")"
[ "${before##* }" = 0 ] || fail "blocks on the new disk before the rebalance: $before"
run 2 "$bin/vrrestripefs fs1 -b"
expect 0 "Scan completed successfully."
after="$(on_disk 1 "r$$") $(on_disk 2 "r$$") $(on_disk 3 "r$$")"
[ "${after##* }" -gt 0 ] || fail "the rebalance put no block on the added disk: $before, then $after"
echo "block copies on disks 1 2 3: $before before the rebalance, $after after"
run 3 "cd /mnt/fs1/xa && getfattr -n user.k --only-values f1 f1500"
[ "$out" = "v1v1500" ] || fail "the attributes after the rebalance: $out"

# A node killed in the middle of a scan that moves every block: its ranges
# go to the other nodes and the scan completes; every file is whole.
for k in $(seq 1 80); do put /mnt/fs1/s$k 2 "s$$" 2; done
sums="$sums"$'\n'"$(on 2 "md5sum /mnt/fs1/s*")"
for i in 1 2 3; do
  run "$i" "$bin/karvadm test trigger forceRebalance 1"
  expect 0
done
on 1 "rm -f /tmp/scan.rc; $bin/vrrestripefs fs1 -b > /tmp/scan.out 2>&1; echo \$? > /tmp/scan.rc" &
scan=$!
# Node 3 goes once the scan reaches the user files.
for k in $(seq 600); do
  on 1 "grep -q 'Scanning user file' /tmp/scan.out 2>/dev/null || [ -s /tmp/scan.rc ]" && break
  sleep 0.05
done
on 1 "[ ! -s /tmp/scan.rc ]" || echo "note: the scan ended before node 3 was killed"
kill -9 "$(dpid 3)"
wait "$scan" || true
[ "$(on 1 'cat /tmp/scan.rc')" = 0 ] || fail "the scan after a node's death: $(on 1 'cat /tmp/scan.out')"
[ "$(on 1 'tail -n 1 /tmp/scan.out')" = "Scan completed successfully." ] ||
  fail "the scan did not complete: $(on 1 'cat /tmp/scan.out')"
for i in 1 2; do
  run "$i" "$bin/karvadm test trigger forceRebalance -1"
  run "$i" "md5sum -c --quiet - <<<'$sums'"
  expect 0
done
echo PASS
