#!/usr/bin/env bash
# One file written from the mounts of several nodes at once: two and then
# three nodes each write their share of interleaved pieces (4 KiB, and odd
# sizes that split blocks between the nodes) into the same blocks, in order
# and shuffled, and every node reads back every byte of the whole file.
# The random-I/O checker then runs on every node at once, each against its
# own model, in files of one directory.
#   mount_shared_file_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR RANDIO_CHECK [PIECES]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
randio=$(realpath "$6")
pieces=${7:-1536}
helpers="python3 $src/fs/cache/mount_shared_helpers.py"
# The page pool of the README's clusters: the test's default of 4 MB holds
# only sixteen blocks for the writers of three directories or files.
extra_cfg="pagepool 16M"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3
for i in 3 2 1; do mount_ok "$i"; done

# shared_round FILE WRITERS PIECE [SEED]: nodes 1..WRITERS write at once,
# then each of the three nodes checks the whole file.
shared_round() {
  local f=$1 w=$2 size=$3 seed=${4:-0} i pids=()
  echo "$f: $w writers, $pieces pieces of $size bytes" >&2
  for i in $(seq 1 "$w"); do
    on "$i" "$helpers write /mnt/fs1/$f $i $w $size $pieces $seed" > "$disks/w$i.out" 2>&1 & pids+=($!)
  done
  for i in $(seq 1 "$w"); do
    wait "${pids[$((i - 1))]}" || fail "writer $i of $f: $(cat "$disks/w$i.out")"
  done
  for i in 1 2 3; do
    run "$i" "$helpers check /mnt/fs1/$f $w $size $pieces"
    [ "$rc" = 0 ] || fail "node $i reads $f ($w writers, pieces of $size): $out"
  done
}
shared_round a2 2 4096
shared_round a3 3 4096
shared_round b3 3 4096 7
shared_round c2 2 1000 3
shared_round c3 3 5003 5
shared_round d3 3 131073
for i in 1 2 3; do
  on "$i" "[ -z \"\$(cat /tmp/d.rc 2>/dev/null)\" ] && ! grep -q 'unmounted by the system' /tmp/d.err" ||
    fail "node $i's daemon: $(on $i 'tail -5 /tmp/d.err')"
done

# The random-I/O checker on the three nodes at once, each in its own
# directory of one shared directory.
run 1 "mkdir -p /mnt/fs1/rio/n1 /mnt/fs1/rio/n2 /mnt/fs1/rio/n3"
expect 0
pids=()
for i in 1 2 3; do
  on "$i" "mkdir -p /tmp/rio-model && $randio run /mnt/fs1/rio/n$i /tmp/rio-model $i 1500" > "$disks/r$i.out" 2>&1 & pids+=($!)
done
for i in 1 2 3; do
  wait "${pids[$((i - 1))]}" || fail "random check on node $i: $(tail -3 "$disks/r$i.out")"
done
echo "mount shared file test passed"
