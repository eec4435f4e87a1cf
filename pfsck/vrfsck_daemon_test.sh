#!/usr/bin/env bash
# The check command on two real daemons: option errors, the refusal of an
# offline check while the file system is mounted, online checks of the
# mounted file system (one right after a snapshot's deletion), offline
# checks shared by both nodes (read-only without a write beyond the
# manager's own preparation, and repairing), a participant killed while
# the check waits for it, and the daemon stopped under a running check.
#   vrfsck_daemon_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
name=$("$nodes" name kf $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 512M
fsck=$bin/vrfsck
usage="Usage: vrfsck Device [-n | -y] [-v | -V] [-c | -o] [-t Directory] [-N {all | mount | NodeName[,NodeName...]}]"

mount_ok 1
mount_ok 2
on 1 "echo hello > /mnt/fs1/a && mkdir /mnt/fs1/d && cp /etc/services /mnt/fs1/d/s"

# --- bad options: each refused with its message and the usage, status 2 ---
while IFS='|' read -r args line; do
  run 1 "$fsck $args"
  expect 2 "$line"
  grep -qxF -- "$usage" <<<"$out" || fail "no usage after '$args': $out"
done <<'CASES'
fs1 -n -y|Option '-y' is incorrect.
fs1 -y -n|Option '-n' is incorrect.
fs1 -n -n|Option '-n' specified more than once.
fs1 -V -v|Option '-v' is incorrect.
fs1 -c -o|Option '-o' is incorrect.
fs1 -t|Required value for option '-t' is missing.
fs1 -N -n|Required value for option '-N' is missing.
fs1 extra|Misplaced or incorrect parameter 'extra'.
fs1 -q|Option '-q' is incorrect.
fs1 -xi abc|Single inode to check:           -xi <inodeNumber>
CASES
run 1 "$fsck"
expect 19 "Device argument is missing."

# --- mounted: the offline check is refused, the online one runs ---
run 1 "$fsck fs1 -n"
expect 2 'Cannot check. "fs1" is mounted on 2 node(s) and in use on 2 node(s).'
run 1 "$fsck fs1 -o"
expect 0 "File system is clean."
expect 0 "Exit status 0:10:0."
grep -qE "^ +[0-9]+ inodes$" <<<"$out" && fail "an online check printed inode counts: $out"
[ "$(on 2 'cat /mnt/fs1/a')" = hello ] || fail "node 2 lost the file during the online check"
# Right after a snapshot's deletion, whose frees the manager holds in its
# copy of the map: nothing is lost.
on 2 'mkdir /mnt/fs1/t && for i in $(seq 20); do head -c 1000000 /dev/urandom > /mnt/fs1/t/f$i; done &&
      sync /mnt/fs1'
run 1 "$bin/vrcrsnapshot fs1 s1"
expect 0
on 2 'rm -r /mnt/fs1/t && sync /mnt/fs1'
run 1 "$bin/vrdelsnapshot fs1 s1"
expect 0
run 1 "$fsck fs1 -o -n"
expect 0 "File system is clean."

umount_ok 1
umount_ok 2
# Once both unmounts have reached the manager, before the disks are copied.
run_unmounted 1 "$fsck fs1 -n"
expect 0 "File system is clean."

# --- offline, read-only, on both nodes: no write beyond what the manager's
# preparation for any command writes (the descriptor and the log headers) ---
snap() { mkdir -p "$disks/$1" && cp --sparse=always "$disks/d1" "$disks/d2" "$disks/$1/"; }
changed() {   # the sectors that differ between two snapshots
  local d
  for d in d1 d2; do cmp -l "$disks/$1/$d" "$disks/$2/$d" | awk -v d=$d '{print d, int(($1-1)/512)}' | uniq; done
}
snap a
run 1 "$bin/vrdf fs1"
expect 0
snap b
# -xx: the manager leaves the steps to the participant that started.
run 1 "$fsck fs1 -n -v -xx"
expect 0 "File system is clean."
grep -q "Exit status" <<<"$out" && fail "a clean check printed its exit status: $out"
for l in 'Checking "fs1"' "Checking inodes" "Checking directories and files" \
         "Checking file system replication status" "       10240 inodes"; do
  grep -qxF -- "$l" <<<"$out" || fail "no line '$l' in: $out"
done
a2=$("$nodes" addr "$name" 2)
grep -qx "Node $a2 starting inode scan 0 to 5119" <<<"$out" || fail "node 2 took no step: $out"
grep -qx "Node $a2 ending inode scan 5120 to 10239" <<<"$out" || fail "node 2 ended no step: $out"
run 1 "$fsck fs1 -n"
expect 0 "File system is clean."
snap c
extra=$(comm -13 <(changed a b | sort) <(changed b c | sort))
[ -z "$extra" ] || fail "a read-only check wrote sectors: $extra"

# --- offline, repairing: still clean, and the files read back ---
run 1 "$fsck fs1 -y"
expect 0 "File system is clean."
run 1 "$fsck fs1"
expect 0 "File system is clean."

# --- a participant killed while the manager waits for it to start ---
on 1 "$bin/karvadm quorum 1 >/dev/null 2>&1"
on 2 "$bin/karvadm quorum 1 >/dev/null 2>&1"
p2=$(dpid 2)
on 2 "kill -STOP $p2"
on 1 "$fsck fs1 -n -xx > /tmp/fsck.out 2>&1; echo \$? > /tmp/fsck.rc" &
bg=$!
sleep 3
on 2 "kill -9 $p2"
wait "$bg" || true
out=$(on 1 "cat /tmp/fsck.out") rc=$(on 1 "cat /tmp/fsck.rc")
expect 0 "File system is clean."
mount_ok 1
[ "$(on 1 'cat /mnt/fs1/a')" = hello ] || fail "the file did not read back after the checks"
on 1 "cmp /mnt/fs1/d/s /etc/services" || fail "the copied file differs after the checks"

# --- the daemon stopped while a check runs: the program ends, and says why
# unless the check was done first ---
umount_ok 1
on 1 "$fsck fs1 -n -v > /tmp/fsck.out 2>&1; echo \$? > /tmp/fsck.rc" &
bg=$!
on 1 "kill -TERM $(dpid 1)"
wait_on 1 "[ -s /tmp/fsck.rc ]" 60 || fail "the check still waits after its daemon stopped"
wait "$bg" || true
out=$(on 1 "cat /tmp/fsck.out") rc=$(on 1 "cat /tmp/fsck.rc")
if [ "$rc" = 0 ]; then
  grep -q "File system is clean." <<<"$out" || fail "the check ended 0 unfinished: $out"
else
  grep -qE "Lost connection to file system daemon.|Failed to connect to file system daemon" <<<"$out" ||
    fail "the check ended $rc without a reason: $out"
fi
echo PASS
