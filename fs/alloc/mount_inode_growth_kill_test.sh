#!/usr/bin/env bash
# The manager dies inside the growth of the inode file: fs1 on three nodes,
# two of them (one as root, one as uid 3001) make files past the first
# allocation of inodes, and the manager's daemon is stopped at the first
# pass of trigger point POINT (default syncAfterforce: in a low-level file
# sync after the log force, with the indirect blocks that name the new
# blocks written and the inode file's inode not).  Another
# node takes over and recovers it, the files go on to be made (the new
# manager grows the file again), and once every node has unmounted
# vrfsck finds the file system clean: no block is lost and the inode
# file's size stays as it was written.
#   mount_inode_growth_kill_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [FILES [MAX [POINT]]]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
files=${6:-40000} max=${7:-60000} point=${8:-syncAfterforce}
extra_cfg="pagepool 32M"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3 256M 2 "-N $max"
for i in 3 2 1; do mount_ok "$i"; done
run 1 "$bin/vrdbfs fs1 inode 2147483647"
first=$(sed -n 's/.*out of range \[0\.\.\([0-9]*\)\].*/\1/p' <<<"$out")
[ -n "$first" ] && [ "$first" -lt "$files" ] || fail "the first allocation: '$first' inodes, not below $files"
m=$(manager_of 1) || fail "no manager: $out"
makers=$(for i in 1 2 3; do [ "$i" = "$m" ] || echo "$i"; done | tr '\n' ' ')
set -- $makers
run "$1" "mkdir /mnt/fs1/r /mnt/fs1/u && chown 3001:3001 /mnt/fs1/u"
expect 0
run "$m" "$bin/karvadm test trigger $point 1"
expect 0
each=$(( files / 2 )) pids=()
make_files() {   # make_files NODE DIR AS: the node's share, as user AS
  on "$1" "cd /mnt/fs1/$2 && setpriv --reuid $3 --regid $3 --clear-groups bash -c '
    for k in \$(seq $each); do : > f\$k || { echo \"file \$k: failed\"; exit 1; }; done'" \
    > "$disks/make$1.out" 2>&1
}
make_files "$1" r 0 & pids+=($!)
make_files "$2" u 3001 & pids+=($!)
wait_on "$m" "[ -s /tmp/d.rc ]" 300 || fail "the manager (node $m) did not stop in the growth"
on "$m" "grep -q 'Trigger point $point reached' /tmp/d.err" ||
  fail "node $m ended otherwise: $(on "$m" 'tail -5 /tmp/d.err')"
for k in 0 1; do
  wait "${pids[$k]}" || fail "making files: $(tail -3 "$disks/make$(( k ? $2 : $1 )).out")"
done
for i in $makers; do
  run "$i" "find /mnt/fs1/r /mnt/fs1/u -type f | wc -l"
  expect 0 "$(( each * 2 ))"
done
for i in $makers; do umount_ok "$i"; done
run_unmounted "$1" "$bin/vrfsck fs1 -n"
grep -q "File system is clean." <<<"$out" || fail "vrfsck -n: $(head -c 3000 <<<"$out")"
echo PASS
