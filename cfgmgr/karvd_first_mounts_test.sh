#!/usr/bin/env bash
# The first mounts of a new file system, on N daemons (default 4) at once
# right after vrcrfs: every mount succeeds, no daemon unmounts the file
# system, and a file each node writes is read on every other; then, after
# IDLE seconds (default 0), every daemon and every mount is still there.
#   karvd_first_mounts_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [N [IDLE]]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
n=${6:-4} idle=${7:-0}
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up $n 512M
pids=()
for i in $(seq 1 $n); do
  on "$i" "timeout 120 $bin/karvmount M:fs1" > "$disks/m$i.out" 2>&1 & pids+=($!)
done
for i in $(seq 1 $n); do
  wait "${pids[$((i - 1))]}" || fail "node $i's first mount: $(cat "$disks/m$i.out")"
  mounted "$i" || fail "node $i: fs1 not on /mnt/fs1"
done
for i in $(seq 1 $n); do
  run "$i" "echo from-$i > /mnt/fs1/f$i"
  expect 0
done
for i in $(seq 1 $n); do
  run "$i" "cd /mnt/fs1 && cat $(seq -f 'f%g' -s ' ' 1 $n) | tr '\n' ' '"
  [ "$out" = "$(seq -f 'from-%g' -s ' ' 1 $n) " ] || fail "node $i read: $out"
  on "$i" "! grep -q 'unmounted by the system' /tmp/d.err /tmp/d.out" ||
    fail "node $i unmounted fs1: $(on "$i" 'tail -5 /tmp/d.err')"
done
sleep "$idle"
for i in $(seq 1 $n); do
  on "$i" "[ ! -s /tmp/d.rc ] && ls /mnt/fs1/f$i >/dev/null" ||
    fail "node $i after $idle s idle: $(on "$i" 'cat /tmp/d.rc; tail -5 /tmp/d.err')"
done
for i in $(seq $n -1 1); do umount_ok "$i"; done
echo "karvd_first_mounts: $n first mounts at once"
