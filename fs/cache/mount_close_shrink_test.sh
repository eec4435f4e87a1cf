#!/usr/bin/env bash
# A file's last block shrinks to the subblocks its data needs, on two nodes'
# mounts: files of six blocks and a little more, written unsynced and
# closed while write-behind still gives their first blocks space, take six
# blocks and one subblock in du after the file system's next syncs (the
# sync of the mount point, or on a busy machine the periodic one after it),
# read back whole, and show their fragment in the inode on disk before and
# after the unmount; vrfsck then finds the file system clean.  So do files
# that node 1 made and holds open and node 2 wrote and closed.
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
# check WHEN [SECONDS [FILES]]: the last block on disk of every file
# (FILES, a pattern in fs1, default f*) is its one-subblock fragment (within
# SECONDS).
check() { local ino
  for ino in $(on 1 "stat -c %i $d/${3:-f*}"); do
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
# Files made on node 1, which holds them open and stays their metanode, and
# written and closed on node 2 (no truncation, which would move the role):
# node 2 holds each one's byte range to its end, so its close shrinks the
# last block as well, and the metanode takes the fragment in.
on 1 "for k in \$(seq 10); do : > $d/g.\$k; done
  setsid -f bash -c 'echo \$\$ > /tmp/holder.pid; for k in \$(seq 10); do exec {fd}<$d/g.\$k; done
    exec sleep 900' </dev/null >/dev/null 2>&1" || fail "node 1: make g.*"
wait_on 1 "[ -s /tmp/holder.pid ] && [ \$(ls /proc/\$(cat /tmp/holder.pid)/fd | wc -l) -ge 13 ]" ||
  fail "node 1: the files are not held open"
on 2 "for k in \$(seq 10); do dd if=/tmp/src of=$d/g.\$k bs=64K conv=notrunc status=none; done &&
  sync $d" || fail "node 2: write g.*"
for i in 2 1; do
  wait_on "$i" "[ \"\$(du -k $d/g.* | cut -f1 | sort -u)\" = $want ]" 120 ||
    fail "node $i: du of g.*: $(on "$i" "du -k $d/g.* | cut -f1 | sort | uniq -c | tr -s ' \n' ' '")"
done
sum=$(on 2 "md5sum < /tmp/src")
for i in 2 1; do
  run "$i" "for k in \$(seq 10); do [ \"\$(md5sum < $d/g.\$k)\" = '$sum' ] || exit 1; done"
  expect 0
done
check "written on node 2" 60 "g.*"
on 1 'kill $(cat /tmp/holder.pid)' || fail "node 1: end the holder"
wait_on 1 "! [ -e /proc/\$(cat /tmp/holder.pid) ]" || fail "node 1: the holder lives on"
umount_ok 2
umount_ok 1
check "after the unmount"
check "after the unmount" 0 "g.*"
fsck_after_unmount
grep -q "File system is clean." <<<"$out" || fail "vrfsck -n: $out"
echo PASS
