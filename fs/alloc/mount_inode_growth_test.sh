#!/usr/bin/env bash
# The inode map grows while every node of a cluster makes files: fs1 is
# made with room for MAX inodes (vrcrfs -N, or vrchfs -F after the make),
# each node makes its share of FILES in a directory of its own at once, so
# that the file system's first allocation of inodes is used up and the
# manager adds inodes while the other nodes allocate.  Then every file is
# there, every daemon lives, and df -i shows the same counts on every node.
# A snapshot taken before the growth keeps the inode file's size of then:
# once every node has unmounted, vrfsck finds the file system clean.
#   mount_inode_growth_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [NODES [FILES [HOW [MAX [DISK_SIZE]]]]]
# HOW is "N" (vrcrfs -N MAX) or "F" (vrchfs -F MAX); fs1 lies on two disks
# of DISK_SIZE (default 512M).  scripts/inode-growth.sh runs the full count.
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
n=${6:-2} files=${7:-12000} how=${8:-F} max=${9:-40000} size=${10:-512M}
extra_cfg="pagepool 32M"
. "$src/cfgmgr/karvd_mount_lib.sh"
if [ "$how" = N ]; then
  mount_cluster_up "$n" "$size" 2 "-N $max"
else
  mount_cluster_up "$n" "$size" 2
  run 1 "$bin/vrchfs fs1 -F $max"
  expect 0
fi
for i in $(seq "$n"); do mount_ok "$i"; done
# The inodes the file system has now, as the debugger's range shows them.
inodes_now() {
  run 1 "$bin/vrdbfs fs1 inode 2147483647"
  sed -n 's/.*out of range \[0\.\.\([0-9]*\)\].*/\1/p' <<<"$out"
}
first=$(inodes_now)
[ -n "$first" ] || fail "no inode count: $out"
[ "$first" -lt "$files" ] || fail "the first allocation ($first inodes) already holds $files files"
echo "first allocation: $first inodes" >&2

run 1 "$bin/vrcrsnapshot fs1 before"
expect 0
run 1 "df -i /mnt/fs1 | tail -1"
used0=$(awk '{print $3}' <<<"$out")
each=$(( files / n ))
pids=()
for i in $(seq "$n"); do
  on "$i" "mkdir -p /mnt/fs1/n$i && cd /mnt/fs1/n$i && for k in \$(seq $each); do
      : > f\$k || { echo \"file \$k: failed\"; exit 1; }; done" > "$disks/make$i.out" 2>&1 & pids+=($!)
done
for i in $(seq "$n"); do
  wait "${pids[$((i - 1))]}" || fail "node $i making files: $(tail -3 "$disks/make$i.out")"
done
for i in $(seq "$n"); do
  on "$i" "[ -z \"\$(cat /tmp/d.rc 2>/dev/null)\" ] && ! grep -q 'Assert\|unmounted by the system' /tmp/d.err" ||
    fail "node $i's daemon: $(on "$i" 'tail -5 /tmp/d.err')"
done
for i in $(seq "$n"); do
  run "$i" "find /mnt/fs1 -type f | wc -l"
  expect 0 "$(( each * n ))"
done
# Another node's creates reach the manager's figures with its next report
# (within its periodic sync): every node comes to count each new name.
want=$(( used0 + n + each * n ))
for i in $(seq "$n"); do
  wait_on "$i" "[ \"\$(df -i /mnt/fs1 | tail -1 | awk '{print \$3}')\" = $want ]" 90 ||
    fail "df -i on node $i: $(on "$i" 'df -i /mnt/fs1 | tail -1'), not $want inodes used"
done
now=$(inodes_now)
[ "$now" -gt "$first" ] || fail "the inodes did not grow: $now (first $first)"
echo "df -i on every node: $want inodes used of $(inodes_now)" >&2
for i in $(seq "$n" -1 1); do umount_ok "$i"; done
fsck_after_unmount
grep -q "File system is clean." <<<"$out" || fail "vrfsck -n: $(head -c 3000 <<<"$out")"
echo PASS
