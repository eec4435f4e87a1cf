#!/usr/bin/env bash
# Snapshots on the mounts of two of three nodes: one taken while node 2 appends numbered
# lines holds whole lines only and every other file as it was; both nodes
# read it while both overwrite, append to and remove the live files; the
# snapshot directory is renamed; a suspend holds a writer until the
# resume; its size is listed; a restore brings the files back; a deletion
# gives the space back; a creation and a deletion cut
# short by the manager's end are finished by the node that takes over.
#   karvd_snapshot_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
extra_cfg="pagepool 16M"
. "$src/cfgmgr/karvd_mount_lib.sh"
# Node 3 mounts too and keeps the quorum while another node's daemon ends.
mount_cluster_up 3 1G 2
for i in 3 2 1; do mount_ok "$i"; done
sums() { on "$1" "cd $2 && md5sum f1 f2 f3"; }

run 1 "for f in f1 f2 f3; do head -c 3000000 /dev/urandom > /mnt/fs1/\$f; done; sync"
expect 0
before=$(sums 1 /mnt/fs1)
on 2 "(n=0; while [ ! -e /tmp/w.stop ]; do n=\$((n + 1)); echo \$n >> /mnt/fs1/log; done) >/dev/null 2>&1 &"
wait_on 2 "[ -s /mnt/fs1/log ]" || fail "the writer did not start"
run 1 "$bin/vrcrsnapshot fs1 s1"
expect 0 "Resuming operations."
sleep 1
on 2 "touch /tmp/w.stop"
wait_on 2 "sleep 0.5; [ \$(wc -l < /mnt/fs1/log) = \$(wc -l < /mnt/fs1/log) ]"
for i in 1 2; do
  [ "$(sums "$i" /mnt/fs1/.snapshots/s1)" = "$before" ] || fail "node $i: s1 differs from the files as taken"
  # Whole lines 1..N in order: the snapshot caught the writer between two lines.
  run "$i" "awk 'NR != \$1 { exit 1 } END { print NR }' /mnt/fs1/.snapshots/s1/log"
  expect 0
  [ "$out" -gt 0 ] || fail "node $i: the snapshot's log is empty"
done
run 1 "awk 'NR != \$1 { exit 1 } END { print NR }' /mnt/fs1/log"
[ "$rc" = 0 ] && [ "$out" -gt 0 ] || fail "the live log: $out"

# Both nodes change the live files; the snapshot stays as taken.
run 2 "dd if=/dev/zero of=/mnt/fs1/f1 bs=4096 count=10 seek=100 conv=notrunc status=none &&
  echo more >> /mnt/fs1/f2 && rm /mnt/fs1/f3"
expect 0
run 1 "dd if=/dev/zero of=/mnt/fs1/f2 bs=4096 count=3 seek=7 conv=notrunc status=none &&
  echo more >> /mnt/fs1/f1 && echo new > /mnt/fs1/f4"
expect 0
for i in 1 2; do
  [ "$(sums "$i" /mnt/fs1/.snapshots/s1)" = "$before" ] || fail "node $i: s1 changed with the live files"
  run "$i" "md5sum /mnt/fs1/f1 /mnt/fs1/f2; ls /mnt/fs1/.snapshots/s1"
  [ "$rc" = 0 ] && ! grep -qx f4 <<<"$out" || fail "node $i: $out"
done
[ "$(on 1 'md5sum /mnt/fs1/f1 /mnt/fs1/f2')" = "$(on 2 'md5sum /mnt/fs1/f1 /mnt/fs1/f2')" ] ||
  fail "the nodes see different live files"
run 2 "echo x > /mnt/fs1/.snapshots/s1/f1"
[ "$rc" != 0 ] || fail "a write into the snapshot was let through"
# The snapshot directory has no file behind it: listed with its parent by
# an ordinary user, it has no attributes and takes none.
run 2 "setpriv --reuid=65534 --regid=65534 --clear-groups ls -la /mnt/fs1/.snapshots/s1/.. &&
  getfattr -d -m - /mnt/fs1/.snapshots && getfacl -cp /mnt/fs1/.snapshots"
expect 0 "other::r-x"
grep -q " s1$" <<<"$out" || fail "the snapshot directory as its parent: $out"
run 2 "setfattr -n user.a -v b /mnt/fs1/.snapshots"
[ "$rc" != 0 ] && grep -q "Read-only file system" <<<"$out" || fail "an attribute set on .snapshots: $out"

# The snapshot directory's name and scope; a name the root directory holds
# is refused.
run 1 "$bin/vrsnapdircmd fs1 -s f4"
expect 17
run 1 "$bin/vrsnapdircmd fs1 -s .snaps -a && $bin/vrsnapdircmd fs1"
expect 0 'Snapshot directory for "fs1" is ".snaps" (all directories)'
[ "$(sums 2 /mnt/fs1/.snaps/s1)" = "$before" ] || fail "node 2: s1 under its new name"
run 1 "$bin/vrsnapdircmd fs1 -q -s x"
expect 22
run 1 "$bin/vrsnaplatest fs1 -s f4"
expect 17

# A suspended file system holds node 2's writer until the resume, and
# refuses other commands meanwhile.
run 1 "$bin/vrctlfs fs1 suspendandflush"
expect 0
on 2 "rm -f /tmp/s.done; (echo held > /mnt/fs1/held; touch /tmp/s.done) >/dev/null 2>&1 &"
sleep 2
on 2 "[ ! -e /tmp/s.done ]" || fail "a write went through while suspended"
run 1 "$bin/vrcrsnapshot fs1 s9"
expect 16
run 1 "$bin/vrctlfs fs1 suspendandflush"
expect 22
run 1 "$bin/vrctlfs fs1 resume"
expect 0 "Resuming operations."
wait_on 2 "[ -e /tmp/s.done ]" || fail "the writer was not resumed"
run 1 "$bin/vrctlfs fs1 resume"
expect 22

# With -d the snapshot holds what the live files no longer share: f3 and
# the changed blocks, some 3 MB.
run 1 "$bin/vrlssnapshot fs1 -d"
expect 0
data=$(awk '$1 == "s1" { print $(NF - 1) }' <<<"$out")
[ "${data:-0}" -gt 2900 ] && [ "$data" -lt 4500 ] || fail "s1's data in KB: $out"

# A restore while mounted is refused; unmounted everywhere it brings the
# files back as taken, f4 and the held file gone.
run 1 "$bin/vrressnapshot fs1 s1"
expect 16 "Restore snapshot s1 complete, err = 16"
for i in 3 2 1; do umount_ok "$i"; done
# The manager learns of the last unmount a moment after it returns.
run 1 "for k in \$(seq 60); do $bin/vrressnapshot fs1 s1 > /tmp/r.out 2>&1; r=\$?
  [ \$r != 16 ] && break; sleep 0.5; done; cat /tmp/r.out; exit \$r"
expect 0 "Restore snapshot s1 complete, err = 0"
for i in 1 2 3; do mount_ok "$i"; done
for i in 1 2; do
  [ "$(sums "$i" /mnt/fs1)" = "$before" ] || fail "node $i: the restored files differ from s1"
  on "$i" "[ ! -e /mnt/fs1/f4 ] && [ ! -e /mnt/fs1/held ]" || fail "node $i: later files left"
done
run 2 "echo held > /mnt/fs1/held"
expect 0

# Deleting the snapshot gives back the blocks it held alone.
used() { on 1 "df -k --output=used /mnt/fs1 | tail -1"; }
u0=$(used)
run 1 "$bin/vrdelsnapshot fs1 s1"
expect 0 "Delete snapshot s1 complete, err = 0"
u1=$(used)
[ "$u1" -lt "$u0" ] || fail "no space back: $u0 KB used before, $u1 after"
run 2 "md5sum /mnt/fs1/f1 > /dev/null && ls -A /mnt/fs1/.snaps"
[ "$rc" = 0 ] && [ -z "$out" ] || fail "after the deletion: $out"

# The manager ends in the middle: a creation left half made is removed by
# node 2 as it takes over; a deletion stopped after the emptying is left
# for the next vrdelsnapshot, which node 1 then finishes as the manager.
run 1 "$bin/vrcrsnapshot fs1 s2 && $bin/karvadm test trigger afterCreateSnapshotStarted 1 &&
  $bin/vrcrsnapshot fs1 s3"
run 1 "$bin/vrlssnapshot fs1"
grep -q "^s3 .*DeleteRequired" <<<"$out" || fail "no half-made s3: $out"
on 1 "kill -9 $(dpid 1)"
wait_on 2 "$bin/vrlssnapshot fs1 2>/dev/null | grep -q '^s2 .*Valid'" 120 || fail "node 2 did not take over"
# The takeover's recovery in the background deletes the half-made one.
wait_on 2 "! $bin/vrlssnapshot fs1 | grep -q '^s3 '" 120 ||
  fail "s3 left after the takeover: $(on 2 "$bin/vrlssnapshot fs1")"
[ "$(sums 2 /mnt/fs1/.snaps/s2)" = "$(sums 2 /mnt/fs1)" ] || fail "s2 is not the live files"
start 1
wait_on 1 "[ \$(grep -c 'karvd ready' /tmp/d.out) = 2 ]" 90 || fail "node 1 did not start again"
on 1 "umount /mnt/fs1 2>/dev/null || umount -l /mnt/fs1 2>/dev/null || true"
mount_ok 1
run 2 "$bin/karvadm test trigger stopAfterDeleteSnapshotStarted 1; $bin/vrdelsnapshot fs1 s2"
wait_on 2 "[ -s /tmp/d.rc ]" 60 || fail "node 2's daemon did not stop in the deletion"
wait_on 1 "$bin/vrlssnapshot fs1 2>/dev/null | grep -q '^s2 .*DeleteRequired'" 120 ||
  fail "node 1 did not take over: $(on 1 "$bin/vrlssnapshot fs1 2>&1")"
run 1 "$bin/vrdelsnapshot fs1 s2"
expect 0 "Delete snapshot s2 complete, err = 0"
run 1 "$bin/vrlssnapshot fs1 | grep -c '^s[0-9]' || true; md5sum /mnt/fs1/f1 /mnt/fs1/f2 > /dev/null && cat /mnt/fs1/held"
expect 0 "held"
[ "$(head -1 <<<"$out")" = 0 ] || fail "snapshots left: $out"
echo "snapshot test passed"
