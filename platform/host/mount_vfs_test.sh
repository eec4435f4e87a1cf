#!/usr/bin/env bash
# The mount as the Linux VFS would behave, on a real daemon: the cases of
# vfs_cases.py (access checks of several users and groups, error numbers,
# times and set-id bits) on the mount and, to show that the table is
# Linux's, on a tmpfs beside it; a restricted mount; then the errors
# programs see once the daemon died under the mount.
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

# A restricted mount reads what is there and refuses every change.
on 1 "echo seen > /mnt/fs1/seen"
umount_ok 1
# The daemon's end of a mount runs after the kernel's.
wait_on 1 "$bin/karvmount M:fs1 0 n fs1 stub rs" 30 || fail "no restricted mount"
run 1 "cat /mnt/fs1/seen; echo x > /mnt/fs1/new; mkdir /mnt/fs1/d; su nobody -s /bin/sh -c 'cat /mnt/fs1/seen'"
[ "$(grep -c '^seen$' <<<"$out")" = 2 ] || fail "restricted mount: root and nobody did not read: $out"
[ "$(grep -c 'Read-only file system' <<<"$out")" = 2 ] || fail "restricted mount: a change went on: $out"
on 1 "! test -e /mnt/fs1/new" || fail "restricted mount: the file was made"
umount_ok 1
wait_on 1 "$bin/karvmount M:fs1" 30 || fail "no mount after the restricted one"
mounted 1 || fail "fs1 not on /mnt/fs1 after the restricted mount"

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
