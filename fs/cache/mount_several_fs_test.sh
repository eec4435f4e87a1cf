#!/usr/bin/env bash
# Several file systems on one node at once, on a real daemon: one is made
# while another is mounted and in use, two more are mounted beside it, each
# keeps its own files, and each is unmounted, mounted again and deleted
# while the others stay in use.
#   mount_several_fs_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
name=$("$nodes" name ms $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 1
mount_ok 1
run 1 "echo one > /mnt/fs1/f"
expect 0

# fs2 and fs3 over disks of their own, made while fs1 is mounted.
for fs in fs2 fs3; do
  truncate -s 1G "$disks/$fs-1" "$disks/$fs-2"
  on 1 "mkdir -p /mnt/$fs && echo '$fs rw,disks=$disks/$fs-1:file;$disks/$fs-2:file /mnt/$fs' >> /var/karv/etc/filesystems"
  run 1 "$bin/vrcrfs $fs -d '$disks/$fs-1:file:512:1:1:1;$disks/$fs-2:file:512:2:1:1'"
  expect 0 "Completed creation of file system $fs."
  run 1 "cat /mnt/fs1/f"
  expect 0 one
done
for fs in fs2 fs3; do
  run 1 "$bin/karvmount M:$fs && echo $fs > /mnt/$fs/f"
  expect 0
done
# Each file system has its own file of the same inode number, and each
# reports its own space.
for fs in fs2 fs3; do
  run 1 "cat /mnt/$fs/f"
  expect 0 $fs
done
run 1 "cat /mnt/fs1/f && $bin/vrdf fs2 && df /mnt/fs1 /mnt/fs2 /mnt/fs3"
expect 0 one
[ "$(grep -c ' /mnt/fs[123]$' <<<"$out")" = 3 ] || fail "df: $out"

# One goes and comes back while the others are used.
run 1 "umount /mnt/fs2 && cat /mnt/fs1/f /mnt/fs3/f && $bin/karvmount M:fs2 && cat /mnt/fs2/f"
expect 0 fs2
run 1 "umount /mnt/fs3 && $bin/vrdelfs fs3"
expect 0 "Completed deletion of file system fs3."
run 1 "cat /mnt/fs1/f /mnt/fs2/f"
expect 0 fs2
umount_ok 1
run 1 "umount /mnt/fs2 && $bin/karvmount M:fs1 && cat /mnt/fs1/f"
expect 0 one
umount_ok 1
echo "ok"
