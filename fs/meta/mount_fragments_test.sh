#!/usr/bin/env bash
# Small files' last blocks as fragments, on two real daemons of cluster type
# LC: 1000 files of 100 bytes take about one 8 KiB fragment each, not a
# 256 KiB block; a table of growths and truncations, made on node 1 and
# changed on either node (a fragment grown within its block, to a full block
# and past it, by writes and by truncation; a full block truncated to a
# fragment, a fragment shortened, cut to zero, and written far beyond after
# a truncation), each compared on both nodes with the same operations on
# tmpfs; the bytes again after a remount, and the checker finds the file
# system clean.
#   mount_fragments_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 512M
for i in 1 2; do mount_ok "$i"; done
ops="python3 $src/fs/meta/fragment_ops.py"
B=262144
used() { on "$1" "sync /mnt/fs1 && df -k --output=used /mnt/fs1 | tail -1" | tr -d ' '; }

# The fragment size is the block size over 32.
run 1 "stat -f -c %S /mnt/fs1"
expect 0 "$B"
frag_kb=$((B / 32 / 1024))
before=$(used 1)
run 1 "mkdir /mnt/fs1/s && for i in \$(seq 1000); do printf '%0100d' \$i > /mnt/fs1/s/f\$i; done &&
  stat -c %b /mnt/fs1/s/f1 && cut -c 97- /mnt/fs1/s/f1000"
expect 0 "$((frag_kb * 2))"
grep -qx "1000" <<<"$out" || fail "a small file's contents: $out"
after=$(used 1)
echo "1000 files of 100 bytes: $((after - before)) KiB (fragment $frag_kb KiB, block $((B / 1024)) KiB)" >&2
[ $((after - before)) -le $((1000 * frag_kb + 1024)) ] ||
  fail "1000 small files took $((after - before)) KiB"

# Name, the node that changes the file (node 1, the file's metanode, also
# shrinks a last block at a close), the operations on node 1, then those on
# that node (fragment_ops.py's words, commas between).
rows=(
  "grow-in-block 2 w:0:100 w:5000:100"
  "grow-to-full 2 w:0:100 w:100:$((B - 100))"
  "grow-past 2 w:0:100 w:300000:50"
  "trunc-up-past 2 w:0:100 t:$((3 * B + 5))"
  "trunc-up-in 2 w:0:100 t:70000"
  "append-to-frag 2 w:0:$((B + 9000)) w:$((B + 9000)):20000"
  "full-to-frag 2 w:0:$((2 * B)) t:$((B + 100))"
  "frag-shorter 2 w:0:$((B + 90000)) t:$((B + 10))"
  "frag-to-zero 2 w:0:$((B + 90000)) t:0"
  "cut-then-far 2 w:0:$((B + 90000)) t:$((B + 5)),w:$((5 * B)):10"
  "reopen-grow 2 w:0:$((2 * B + 65110)) t:$((2 * B + 139147)),r,w:$((7 * B)):100,t:105429"
  "grow-past-1 1 w:0:100 r,w:300000:50"
  "trunc-up-past-1 1 w:0:100 t:$((3 * B + 5))"
  "cut-then-far-1 1 w:0:$((B + 90000)) t:$((B + 5)),w:$((5 * B)):10"
  "reopen-grow-1 1 w:0:$((2 * B + 65110)) t:$((2 * B + 139147)),r,w:$((7 * B)):100,t:105429"
)
run 1 "mkdir /mnt/fs1/t /tmp/frag-model"
expect 0
check_rows() {
  local row fname by mk ch want n
  for row in "${rows[@]}"; do
    read -r fname by mk ch <<<"$row"
    run 1 "md5sum < /tmp/frag-model/$fname"
    want=$out
    for n in 1 2; do
      run "$n" "md5sum < /mnt/fs1/t/$fname"
      expect 0 "$want"
    done
  done
}
for row in "${rows[@]}"; do
  read -r fname by mk ch <<<"$row"
  run 1 "$ops /mnt/fs1/t/$fname new $mk && $ops /tmp/frag-model/$fname new $mk"
  expect 0
  run "$by" "$ops /mnt/fs1/t/$fname keep ${ch//,/ }"
  expect 0
  run 1 "$ops /tmp/frag-model/$fname keep ${ch//,/ }"
  expect 0
done
check_rows

# After a remount of both nodes, from the disks.
for i in 2 1; do umount_ok "$i"; done
for i in 1 2; do mount_ok "$i"; done
check_rows
for i in 2 1; do umount_ok "$i"; done
fsck_after_unmount
expect 0 "File system is clean."
echo "mount_fragments_test: passed"
