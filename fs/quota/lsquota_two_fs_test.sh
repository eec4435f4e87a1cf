#!/usr/bin/env bash
# vrlsquota over two file systems, one with quota management and one
# without: the listing shows the first and names the second as having
# none, and the exit status is the outcome of the file system listed last
# (237 when that one has no quota management, 0 when it lists), whichever
# of the two has them.
#   lsquota_two_fs_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 1 256M 1
truncate -s 256M "$disks/e1"
on 1 "mkdir -p /mnt/fs2 && sed -i 's|fs1 rw,|fs1 rw,quota=userquota;groupquota,|' /var/karv/etc/filesystems &&
  echo 'fs2 rw,disks=$disks/e1:file /mnt/fs2' >> /var/karv/etc/filesystems"
run 1 "$bin/vrcrfs fs2 -d '$disks/e1:file:512:1:1:1'"
expect 0 "Completed creation of file system fs2."
mount_both() {
  mount_ok 1
  run 1 "$bin/karvmount M:fs2 && mountpoint -q /mnt/fs2"
  expect 0
}
mount_both

# list WITH WITHOUT: vrlsquota -u root lists WITH's line and says WITHOUT
# has none; its status is the outcome of the one listed last (the order is
# the manager's).
list() {
  run 1 "$bin/vrlsquota -u root"
  grep -Eq "^$1 +USR " <<<"$out" || fail "no line of $1: $out"
  grep -qx "$2: no quota management enabled" <<<"$out" || fail "no word on $2: $out"
  local last want=0
  last=$(grep -Eo '^fs[12]' <<<"$out" | tail -1)
  [ "$last" = "$2" ] && want=237
  [ "$rc" = "$want" ] || fail "status $rc with $last listed last (want $want): $out"
}
list fs1 fs2
# The other way round: the quota option moved from fs1's line to fs2's.
umount_ok 1
run 1 "umount /mnt/fs2 && sed -i 's|quota=userquota;groupquota,||; s|^fs2 rw,|fs2 rw,quota=userquota;groupquota,|' /var/karv/etc/filesystems"
expect 0
wait_on 1 "! grep -q ' /mnt/fs2 ' /proc/mounts" || fail "fs2 still mounted"
mount_both
list fs2 fs1
echo "PASS"
