#!/usr/bin/env bash
# Names a node made in a directory, then gave the directory's range up to
# a node that listed it and added names of its own: when the first node's
# daemon is killed with -9, the replay of its log must not put its old
# directory block back over the other node's names, nor lose the spare log
# files it made at its first mount (their inodes then free for new files).
# Node 1 is the one killed (the manager: node 2 takes over and recovers
# it); node 3 keeps the quorum.
#   mount_dir_given_back_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3 512M
for i in 1 2 3; do mount_ok "$i"; done
d=/mnt/fs1
run 1 "touch $d/a $d/b $d/c"
expect 0
# The listing takes the range for reading (node 1 writes the block and
# keeps it), the creates take it for writing.
run 2 "ls $d | wc -l && touch $d/x $d/y $d/z && sync /mnt/fs1"
expect 0 3
on 1 'kill -KILL $(pgrep -P $(cat /tmp/d.pid) karvd)'
wait_on 2 "grep -q 'Recovered 1 nodes.' /tmp/d.out" 60 || fail "node 2 did not recover node 1"
for i in 2 3; do
  run "$i" "ls $d | tr '\n' ' '"
  expect 0 "a b c x y z "
done
# Node 1, the manager, made the spare log files at the first mount; after
# its failure they must still be whole files (their inodes in use).
for i in 3 2; do umount_ok "$i"; done
run_unmounted 2 "$bin/vrfsck fs1 -n"
expect 0 "File system is clean."
echo "mount dir given back test passed"
