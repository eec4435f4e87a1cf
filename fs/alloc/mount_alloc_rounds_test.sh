#!/usr/bin/env bash
# Rounds of small files made on node 1 and removed from node 2 of a cluster
# (node 2 mounts first): node 2's frees go back to the regions node 1 owns,
# whose buffers node 1's small page pool keeps dropping and reading again,
# and every round's creates still find their blocks within a deadline, with
# the files reading back on node 2.  Ten or more rounds of 2000 files on
# disks of 1G are the heavier run.
#   mount_alloc_rounds_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [ROUNDS [FILES [DISK_SIZE]]]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
rounds=${6:-3} files=${7:-1000} size=${8:-512M}
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 "$size"

for i in 2 1; do mount_ok "$i"; done
d=/mnt/fs1/m
for k in $(seq "$rounds"); do
  run 1 "timeout 120 sh -c 'mkdir -p $d && cd $d && for i in \$(seq $files); do echo \$i > f\$i || exit 1; done'"
  expect 0
  run 2 "cat $d/f7 $d/f$files"
  expect 0
  [ "$out" = "7
$files" ] || fail "round $k: node 2 reads '$out'"
  run 2 "timeout 120 rm -rf $d"
  expect 0
  echo "round $k: $files files made and removed"
done
run 1 "ls /mnt/fs1"
expect 0
[ -z "$out" ] || fail "left after the rounds: $out"
echo PASS
