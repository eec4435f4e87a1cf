#!/usr/bin/env bash
# More files open at once than the daemon's file cache holds, by ordinary
# users under a descriptor limit of 1024, on a real daemon: the cache grows
# past maxFilesToCache (1000) for the open files, every open and lock
# succeeds, the closes give the files back, and the daemon and the mount
# live on (they mount again).  Then once more with a record lock on each.
#   mount_many_open_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
name=$("$nodes" name mo $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 1
mount_ok 1
run 1 "mkdir /mnt/fs1/many && chmod 777 /mnt/fs1/many"
expect 0
tool="$src/fs/cache/openmany.py"
as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
for lock in "" lock; do
  run 1 "ulimit -n 1024; for p in 0 1; do $as_user /usr/bin/python3 $tool /mnt/fs1/many \$((p * 1000)) 1000 3 $lock & done; wait"
  expect 0
  [ "$(grep -c '^opened 1000 err None$' <<<"$out")" = 2 ] || fail "opens ${lock:-without locks}: $out"
  [ "$(grep -c '^closed$' <<<"$out")" = 2 ] || fail "closes: $out"
  [ -d "/proc/$(dpid 1)" ] || fail "the daemon ended"
  run 1 "ls /mnt/fs1/many | wc -l"
  expect 0 2000
done
umount_ok 1
mount_fs 1
expect 0
mounted 1 || fail "fs1 not mounted again"
run 1 "ls /mnt/fs1/many | wc -l"
expect 0 2000
umount_ok 1
echo "ok"
