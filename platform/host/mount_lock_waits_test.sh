#!/usr/bin/env bash
# Lock waits through a mount on a real daemon cannot hang it: with an
# ordinary user's lock held and more sleeping waiters (fcntl and flock) than
# the session's bounds, root's stat and ls still answer, the waits past the
# user's share are refused with ENOLCK while another user may still wait,
# killed waiters end, an unlock lets a waiter through, and a forced unmount
# under sleeping waiters ends the mount so that it mounts again with no
# lock of the old one left, as do forced unmounts under busy workers.
#   mount_lock_waits_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR LOCKTOOL
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
tool=$(realpath "$6")
name=$("$nodes" name lw $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 1
mount_ok 1
run 1 "chmod 1777 /mnt/fs1 && touch /mnt/fs1/f && chmod 666 /mnt/fs1/f"
expect 0
chmod 777 "$disks"

nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
other="setpriv --reuid=4242 --regid=4242 --clear-groups"
per_user=128   # half of the session's 256 sleeping lock requests
# spawn LOG WHO STEPS...: a lock process of user WHO, detached, its answers in LOG.
spawn() {
  local log=$1 who=$2
  shift 2
  on 1 "setsid -f sh -c 'exec $who $tool /mnt/fs1/f $* > $disks/$log 2>&1'"
}
pids() { cat "$disks"/$1 2>/dev/null | sed -n 's/^pid //p'; }
# The lock processes still running: a log keeps the pid of a process that
# has ended (the refused waiters end at once), and the machine may since
# have given that pid to any other cluster's process, so only processes in
# the node's own network namespace count.
node_net=$(on 1 'readlink /proc/self/ns/net')
alive() {
  local p
  for p in $(pids "$1"); do
    [ "$(readlink /proc/$p/ns/net 2>/dev/null)" = "$node_net" ] && echo $p
  done
  return 0
}
count() { cat "$disks"/$1 2>/dev/null | grep -c -- "$2" || true; }
# until_count GLOB TEXT N: N of the logs say TEXT.
until_count() {
  local end=$((SECONDS + 60))
  until [ "$(count "$1" "$2")" -ge "$3" ]; do
    [ $SECONDS -lt $end ] || fail "only $(count "$1" "$2") of $1 said '$2', not $3"
    sleep 0.2
  done
}
timed() { local t0=$EPOCHREALTIME; on 1 "timeout 10 $1" >/dev/null || fail "'$1' did not answer"; echo "$(( (${EPOCHREALTIME/./} - ${t0/./}) / 1000 ))"; }

before_stat=$(timed "stat /mnt/fs1/f")
before_ls=$(timed "ls -l /mnt/fs1")

mkfifo "$disks/go"
chmod 666 "$disks/go"
spawn holder "$nobody" set:w:0:0 "hold:$disks/go"
until_count holder holding 1
n=$((per_user + 22))
for i in $(seq $n); do spawn "w$i" "$nobody" wait:w:0:0; done
for i in $(seq 20); do
  on 1 "setsid -f sh -c 'echo pid \$\$ > $disks/b$i; exec $nobody flock -x /mnt/fs1/f true >> $disks/b$i 2>&1'"
done
until_count "w*" "pid " $n
until_count "w*" ENOLCK $((n - per_user))
sleep 1
[ "$(count "w*" ENOLCK)" = $((n - per_user)) ] || fail "$(count "w*" ENOLCK) refused, not $((n - per_user))"

# Root is not kept out.
during_stat=$(timed "stat /mnt/fs1/f")
during_ls=$(timed "ls -l /mnt/fs1")
# Another user may still sleep on the lock.
spawn o1 "$other" wait:w:0:0
until_count o1 "pid " 1
sleep 1
[ "$(count o1 ENOLCK)" = 0 ] || fail "another user's wait was refused: $(cat "$disks/o1")"
echo "figures: stat ${before_stat} ms, ls ${before_ls} ms without waiters;" \
  "stat ${during_stat} ms, ls ${during_ls} ms under $per_user fcntl and 20 flock waiters"

# Killed waiters end at once, not in D state.
kill -KILL $(alive "w*") $(alive "b*") $(alive o1)
end=$((SECONDS + 20))
while [ -n "$(alive "w*")$(alive "b*")$(alive o1)" ]; do
  [ $SECONDS -lt $end ] ||
    fail "killed waiters did not end: $(ps -o pid,stat,wchan:30,args $(alive "w*") $(alive "b*"))"
  sleep 0.2
done

# A waiter gets the lock once the holder lets it go.
spawn after "$other" wait:w:0:0
until_count after "pid " 1
sleep 0.5
echo > "$disks/go"
until_count after "wait:w:0:0: ok" 1
[ "$(count holder 'set:w:0:0: ok')" = 1 ] || fail "holder: $(cat "$disks/holder")"

# A forced unmount under a holder and sleeping waiters ends the mount, and
# it mounts again with no lock of the old mount left.
spawn holder2 "$nobody" set:w:0:0 "hold:$disks/go"
until_count holder2 holding 1
for i in $(seq 10); do spawn "v$i" "$nobody" wait:w:0:0; done
until_count "v*" "pid " 10
sleep 1
run 1 "umount -f /mnt/fs1"
wait_on 1 "! grep -q ' /mnt/fs1 ' /proc/mounts" 20 || fail "still mounted after umount -f ($rc: $out)"
kill -KILL $(alive holder2) $(alive "v*") 2>/dev/null || true
end=$((SECONDS + 20))
while [ -n "$(alive holder2)$(alive "v*")" ]; do
  [ $SECONDS -lt $end ] || fail "lock processes outlived the mount: $(ps -o pid,stat,wchan:30,args $(alive "v*"))"
  sleep 0.2
done
mount_ok 1
spawn fresh "$other" set:w:0:0
until_count fresh "set:w:0:0: " 1
grep -qx "set:w:0:0: ok" "$disks/fresh" || fail "a lock of the old mount is left: $(cat "$disks/fresh")"
# Forced unmounts while more requests come than the session has workers:
# every worker meets the aborted connection at once, and each time the
# session ends, so that the file system mounts again.
for r in $(seq 10); do
  on 1 "for k in \$(seq 24); do setsid -f sh -c 'while stat /mnt/fs1/f && ls /mnt/fs1; do :; done >/dev/null 2>&1'; done"
  run 1 "umount -f /mnt/fs1"
  wait_on 1 "! grep -q ' /mnt/fs1 ' /proc/mounts" 20 || fail "round $r: still mounted after umount -f ($rc: $out)"
  mount_ok 1
done
umount_ok 1
echo "ok"
