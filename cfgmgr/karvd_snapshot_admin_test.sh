#!/usr/bin/env bash
# Snapshots under the checker and the administration commands on three
# nodes: the blocks only a snapshot owns are neither lost to vrfsck -n nor
# freed by -y, and the snapshot's files keep their data once the space is
# used again; a snapshot deleted while an ordinary user holds one of its
# files open on every node leaves every daemon running and the opens
# failing cleanly; bad snapshot names and names of no snapshot are refused.
#   karvd_snapshot_admin_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
extra_cfg="pagepool 16M"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3 160M 2
for i in 1 2 3; do mount_ok "$i"; done
user="setpriv --reuid=3001 --regid=3001 --clear-groups"

# A small and a large overwrite after the snapshot: the old blocks are the
# snapshot's alone.
run 1 "head -c 2100000 /dev/urandom > /mnt/fs1/a && head -c 5000 /dev/urandom > /mnt/fs1/b && sync &&
  $bin/vrcrsnapshot fs1 s2 >/dev/null && head -c 2100000 /dev/urandom > /mnt/fs1/a &&
  dd if=/dev/zero of=/mnt/fs1/b bs=100 count=1 conv=notrunc status=none && sync &&
  md5sum /mnt/fs1/.snapshots/s2/a /mnt/fs1/.snapshots/s2/b | awk '{print \$1}'"
expect 0
snap=$out
for i in 1 2 3; do umount_ok "$i"; done
# Node 3 never opened the snapshot: its check reads the snapshot's inode
# file from the disk.
run_unmounted 3 "$bin/vrfsck fs1 -n"
expect 0
! grep -qi "lost blocks" <<<"$out" || fail "vrfsck -n counts the snapshot's blocks as lost: $out"
# A check's use of fs1 leaves the manager's list after its command has
# answered: the next check waits for that, as for an unmount.
run_unmounted 2 "$bin/vrfsck fs1 -n -N all"
expect 0
! grep -qi "lost blocks" <<<"$out" || fail "vrfsck -n -N all counts the snapshot's blocks as lost: $out"
run_unmounted 3 "$bin/vrfsck fs1 -y"
expect 0
grep -Eqi "lost blocks|free" <<<"$out" && fail "vrfsck -y repaired a sound file system: $out"
for i in 1 2 3; do mount_ok "$i"; done
# Fill the file system: blocks freed by mistake would now hold the filler.
run 2 "dd if=/dev/urandom of=/mnt/fs1/fill bs=1M status=none 2>/dev/null; sync; rm /mnt/fs1/fill; sync
  md5sum /mnt/fs1/.snapshots/s2/a /mnt/fs1/.snapshots/s2/b | awk '{print \$1}'"
[ "$out" = "$snap" ] || fail "the snapshot's files changed once the space was used again: $out"

# Deleting a snapshot whose file an ordinary user holds open on each node:
# every daemon lives, each open then fails on its next read and closes.
run 1 "head -c 300001 /dev/urandom > /mnt/fs1/c && $bin/vrcrsnapshot fs1 s3 >/dev/null"
expect 0
for i in 1 2 3; do
  on "$i" "rm -f /tmp/h.*; mkfifo /tmp/h.go; chmod 666 /tmp/h.go
    $user sh -c 'exec 3< /mnt/fs1/.snapshots/s3/c; head -c 10 <&3 >/dev/null && touch /tmp/h.open;
      read x < /tmp/h.go; cat <&3 > /dev/null 2>/tmp/h.err; echo \$? > /tmp/h.rc' >/dev/null 2>&1 &"
  wait_on "$i" "[ -e /tmp/h.open ]" || fail "node $i: the user's open did not come up"
done
run 1 "$bin/vrdelsnapshot fs1 s3"
expect 0 "Delete snapshot s3 complete, err = 0"
for i in 1 2 3; do
  on "$i" "echo go > /tmp/h.go"
  wait_on "$i" "[ -s /tmp/h.rc ]" || fail "node $i: the held open did not end"
  run "$i" "cat /tmp/h.rc /tmp/h.err; kill -0 \$(cat /tmp/d.pid) && [ ! -s /tmp/d.rc ] && md5sum /mnt/fs1/c >/dev/null"
  [ "$rc" = 0 ] || fail "node $i: the daemon or its mount did not live on: $out"
  grep -Eq "Stale file handle|Input/output error" <<<"$out" || fail "node $i: the held open read: $out"
done

# Snapshot names: none that is empty, a path element of its own, a path,
# a line break or an option; a name that is no snapshot is named so.
for bad in "''" "." ".." "'a/b'" "\$'a\\nb'" "-x" "--"; do
  run 1 "$bin/vrcrsnapshot fs1 $bad"
  [ "$rc" = 22 ] && grep -q "snapshot name" <<<"$out" || fail "vrcrsnapshot fs1 $bad: $rc: $out"
done
run 1 "$bin/vrlssnapshot fs1"
[ "$(grep -c '^s2 ' <<<"$out")" = 1 ] && [ "$(wc -l <<<"$out")" -le 3 ] || fail "snapshots after the refusals: $out"
run 1 "$bin/vrdelsnapshot fs1 nosuch"
expect 2
grep -q "nosuch" <<<"$out" && ! grep -q "complete" <<<"$out" || fail "vrdelsnapshot of no snapshot: $out"
for i in 1 2 3; do umount_ok "$i"; done
# A file system mounted nowhere has its descriptor read for the snapshot
# commands.
run_unmounted 1 "$bin/vrcrsnapshot fs1 s4 && $bin/vrlssnapshot fs1"
[ "$rc" = 0 ] && grep -q "^s4 .*Valid" <<<"$out" || fail "vrcrsnapshot of an unmounted file system: $rc: $out"
mount_ok 2
run 2 "cmp /mnt/fs1/c /mnt/fs1/.snapshots/s4/c"
expect 0
echo "snapshot administration test passed"
