#!/usr/bin/env bash
# A failed recovery among three daemons: nodes 1, 2 and 3 mount fs1, node
# 1 (the manager) is killed with -9 and the recovery fails on both nodes
# that try to take over, so each panics fs1 under its still-present mount.
# A new mount there ends with a clear error instead of waiting for the old
# mount to go; once the old mount is unmounted the file system mounts and
# serves again, and no daemon ends.
#   karvd_failed_recovery_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3
for i in 1 2 3; do mount_ok "$i"; done
run 1 "echo before > /mnt/fs1/f && sync /mnt/fs1/f /mnt/fs1"
expect 0
for i in 2 3; do run "$i" "$bin/karvadm test trigger RecoveryFailure 1"; expect 0; done
on 1 "kill -KILL \$(pgrep -P \$(cat /tmp/d.pid) karvd)"
for i in 2 3; do
  wait_on "$i" "grep -q 'fs1 unmounted by the system' /tmp/d.err /tmp/d.out" 120 ||
    fail "node $i did not panic fs1"
done
hold_if_asked
# Under the panicked mount: a command and a mount end at once with the
# panic's text; files answer an error.
run 3 "timeout 60 $bin/vrdf fs1"
[ "$rc" != 124 ] || fail "vrdf hangs on the panicked file system"
[ "$rc" != 0 ] && grep -q "Some file system data are inaccessible at this time." <<<"$out" ||
  fail "vrdf on the panicked file system: $rc $out"
run 3 "timeout 60 $bin/karvmount M:fs1"
[ "$rc" != 124 ] || fail "karvmount hangs on the panicked file system"
expect 16 "Cannot mount fs1: Already mounted."
grep -q "Some file system data are inaccessible at this time." <<<"$out" || fail "no panic text: $out"
on 3 "! cat /mnt/fs1/f" || fail "the panicked mount still serves"
# Once the old mounts are gone (forced on node 2), fs1 mounts again on both
# and serves what was synced; so it does on node 1 with a new daemon.
umount_ok 3
umount_ok 2 "umount -f"
for i in 3 2; do
  mount_ok "$i"
  run "$i" "cat /mnt/fs1/f"
  expect 0 before
done
start 1
wait_on 1 "[ \$(grep -c 'karvd ready' /tmp/d.out) -ge 2 ]" 60 || fail "node 1 did not start again"
on 1 "umount /mnt/fs1 2>/dev/null; true"
mount_ok 1
run 1 "echo after >> /mnt/fs1/f && cat /mnt/fs1/f"
expect 0 after
for k in 1 2 3; do
  on "$k" "! grep -qi 'assert' /tmp/d.err /tmp/d.out" || fail "node $k asserted"
  on "$k" "[ -z \"\$(cat /tmp/d.rc 2>/dev/null)\" ]" || fail "node $k ended: $(on "$k" "tail /tmp/d.err")"
done
echo "karvd failed recovery test passed"
