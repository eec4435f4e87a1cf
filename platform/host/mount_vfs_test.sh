#!/usr/bin/env bash
# The mount as the Linux VFS would behave, on a real daemon: the cases of
# vfs_cases.py (access checks of several users and groups, error numbers,
# times and set-id bits) on the mount and, to show that the table is
# Linux's, on a tmpfs beside it; then the errors programs see once the
# daemon died under the mount.
#   mount_vfs_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
cases=$src/platform/host/vfs_cases.py
mount_cluster_up 1
mount_ok 1

run 1 "mkdir -p /tmp/vfs-tmpfs && mount -t tmpfs vfs /tmp/vfs-tmpfs && cd / &&
       /usr/bin/python3 $cases tmpfs /tmp/vfs-tmpfs"
[ "$rc" = 0 ] || fail "the table is not what Linux does on tmpfs: $out"
echo "$out"
run 1 "mkdir /mnt/fs1/vfs && cd / && /usr/bin/python3 $cases karv /mnt/fs1/vfs"
[ "$rc" = 0 ] || fail "the mount differs from the table: $out"
echo "$out"

# The daemon dies under the mount: names, opens and the open file's reads
# are stale handles.
on 1 "echo kept > /mnt/fs1/kept"
daemon=$(dpid 1)
run 1 "exec 3</mnt/fs1/kept; kill -9 $daemon; sleep 2;
       stat /mnt/fs1/kept; cat <&3; touch /mnt/fs1/new; true"
for what in "cannot statx '/mnt/fs1/kept': Stale file handle" "cat: -: Stale file handle" \
            "cannot touch '/mnt/fs1/new': Stale file handle"; do
  grep -qF "$what" <<<"$out" || fail "after the daemon's death, not '$what': $out"
done
echo "ok"
