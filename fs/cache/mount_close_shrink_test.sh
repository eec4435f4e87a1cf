#!/usr/bin/env bash
# A file's last block shrinks to the subblocks its data needs, on two nodes'
# mounts: files of six blocks and a little more, written unsynced and
# closed while write-behind still gives their first blocks space, take six
# blocks and one subblock in du after the file system's next syncs (the
# sync of the mount point, or on a busy machine the periodic one after it),
# read back whole, and show their fragment in the inode on disk before and
# after the unmount; vrfsck then finds the file system clean.
#   mount_close_shrink_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
extra_cfg="pagepool 32M"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 512M
mount_ok 2
mount_ok 1
d=/mnt/fs1
on 1 "head -c 1 /dev/zero > $d/one" && bs=$(on 1 "stat -c %o $d/one") || fail "block size"
# A one-byte file is shrunk at its close: one subblock.
sbk=$(on 1 "du -k $d/one | cut -f1")
[ "$sbk" -gt 0 ] && [ $((sbk * 1024)) -lt "$bs" ] || fail "one byte takes $sbk KiB of $bs-byte blocks"
size=$((6 * bs + 3000)) want=$((6 * bs / 1024 + sbk))
# Twenty files on each node: at some of the closes a block below the last
# is still being written behind.
for i in 1 2; do
  on "$i" "head -c $size /dev/urandom > /tmp/src && for k in \$(seq 20); do
    dd if=/tmp/src of=$d/f$i.\$k bs=64K status=none; done" || fail "node $i: write"
done
for i in 1 2; do on "$i" "sync $d" || fail "node $i: sync"; done
inodes() { on 1 "stat -c %i $d/f*"; }
# check WHEN [SECONDS]: every file's last block on disk is its
# one-subblock fragment (within SECONDS).
check() { local ino
  for ino in $(inodes); do
    wait_on 1 "$bin/vrdbfs fs1 inode $ino | grep -q 'lastBlockSubblocks=1\$'" "${2:-0}" ||
      fail "inode $ino $1: $(on 1 "$bin/vrdbfs fs1 inode $ino" | grep -o 'lastBlockSubblocks=[0-9]*')"
  done; }
for i in 1 2; do
  wait_on "$i" "[ \"\$(du -k $d/f$i.* | cut -f1 | sort -u)\" = $want ]" 120 ||
    fail "node $i: du $(on "$i" "du -k $d/f$i.* | cut -f1 | sort | uniq -c | tr -s ' \n' ' '")"
  run "$i" "for k in \$(seq 20); do cmp /tmp/src $d/f$i.\$k || exit 1; done"
  expect 0
done
check "after the sync" 60
umount_ok 2
umount_ok 1
check "after the unmount"
fsck_after_unmount
grep -q "File system is clean." <<<"$out" || fail "vrfsck -n: $out"
echo PASS
