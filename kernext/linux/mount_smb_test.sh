#!/usr/bin/env bash
# File servers' services through real mounts on two nodes, driven by the
# test client karvfsclient: bad requests are refused; a share reservation
# that denies writing refuses writers on both nodes until its holder dies;
# an exclusive oplock is broken to shared by a reader on the other node and
# to none by a writer there; an ordinary user gets neither on a file it may
# not open; NFS reads and writes go through one cached open per inode, which
# the watcher closes once it has been idle for three seconds; a mount's end
# closes the servers' opens on it.
#   mount_smb_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR CLIENT
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
client=$(realpath "$6")
name=$("$nodes" name ks $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2
mount_ok 1
run 1 "echo data > /mnt/fs1/f && chmod 644 /mnt/fs1/f && echo secret > /mnt/fs1/s && chmod 600 /mnt/fs1/s"
expect 0
mount_ok 2
c="$client /mnt/fs1"
as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"

# A client runs detached on its node, its answers in a log beside the disks.
k=0
bg() {
  local i=$1
  shift
  k=$((k + 1))
  on "$i" "setsid -f sh -c 'echo pid \$\$; exec $c $* ' > $disks/c$k 2>&1"
  wait_for $k "pid "
}
log() { cat "$disks/c$1"; }
wait_for() {
  local end=$((SECONDS + ${3:-30}))
  until grep -q "^$2" "$disks/c$1" 2>/dev/null; do
    [ $SECONDS -lt $end ] || fail "client $1 printed no '$2': $(log "$1" 2>&1)"
    sleep 0.1
  done
}
kill_client() { on "$1" "kill -9 $(sed -n 's/^pid //p' "$disks/c$2")"; }
lines() { tr '\n' '|' <<<"$out"; }
expect_lines() { [ "$(lines)" = "$1" ] || fail "got '$(lines)', not '$1'"; }

# Bad requests: modes outside 64-127, an unknown command, an oplock on a
# directory, a handle that is not the caller's, a double close.
run 1 "$c open f r : share 1 3 200 : share 1 3 63 : share 1 9 98 : reserve 1 128 : close 1 : close 1"
expect 0
expect_lines "handle 1|error 22|error 22|error 22|error 22|closed|error 9|"
run 1 "$c open . r : oplock 1 1 1 : oplock 7 -1 0 : close 1"
expect_lines "handle 1|error 22|error 9|closed|"

# Read with deny-modify, as given: writers on either node are refused, a
# reader is not, a second server on the other node is refused the writing
# mode, and the holder's death frees the file.
bg 1 "open f r : share 1 3 98 : sleep 60000"
wait_for $k "ok"
holder=$k
for i in 1 2; do
  run $i "echo more >> /mnt/fs1/f"
  [ "$rc" != 0 ] && grep -q "Permission denied" <<<"$out" || fail "node $i wrote past the reservation: $rc $out"
  run $i "cat /mnt/fs1/f"
  expect 0 data
done
run 2 "$c open f r : share 1 3 80 : share 1 3 96 : close 1"
expect_lines "handle 1|error 13|ok|closed|"
kill_client 1 $holder
end=$((SECONDS + 30))
until run 2 "echo more >> /mnt/fs1/f"; [ "$rc" = 0 ]; do
  [ $SECONDS -lt $end ] || fail "the dead holder's reservation stayed: $out"
  sleep 0.2
done

# An exclusive oplock: a reader on node 2 breaks it to shared, a writer
# there to none; the holder answers each break.
bg 1 "open f rw : oplock 1 2 2 : answer 60000 : answer 60000 : sleep 60000"
wait_for $k "granted 2"
run 2 "cat /mnt/fs1/f"
expect 0 data
wait_for $k "broke 1 1"
run 2 "echo again >> /mnt/fs1/f"
expect 0
wait_for $k "broke 1 0"
kill_client 1 $k

# An ordinary user opens nothing it may not read, so takes no reservation
# or oplock on it, and reads nothing of it over NFS.
run 1 "$as_nobody $c open s r : open f r : share 1 3 98 : close 1 : nfsread s 0 6"
expect_lines "error 13|handle 1|error 13|closed|error 13|"
# On a file it may read but does not own it keeps no one out and makes no
# one wait: a reservation that denies nothing is all it takes; its own
# file it may reserve and oplock.
run 1 "mkdir /mnt/fs1/nb && chown 65534 /mnt/fs1/nb && $as_nobody sh -c 'echo mine > /mnt/fs1/nb/n'"
expect 0
run 1 "$as_nobody $c open f r : share 1 3 96 : reserve 1 98 : oplock 1 1 1 : delegate 1 1 : close 1 : open nb/n r : share 2 3 98 : oplock 2 1 1 : close 2"
expect_lines "handle 1|ok|error 13|error 13|error 13|closed|handle 2|ok|granted 1|closed|"
run 2 "echo more >> /mnt/fs1/f"
expect 0

# NFS: one cached open per inode, used again within three seconds and
# closed by the watcher after them.
run 1 "$c nfswrite g 0 hello : nfsread g 0 5 : nfscached g"
expect_lines "error 2|error 2|error 2|"
# The file is in this node's cache: the cached open is made in the module,
# without an open request to the daemon.
daemon_opens() { on 1 "$bin/karvadm dump mb" | awk '/type +1 +Open handler/ { n = $1 } END { print n + 0 }'; }
on 1 "touch /mnt/fs1/g"
opens=$(daemon_opens)
run 1 "$c nfswrite g 0 hello : nfsread g 0 5 : nfscached g : sleep 1000 : nfsread g 1 3 : nfscached g"
expect 0
[ "$(daemon_opens)" = "$opens" ] || fail "the daemon opened a cached file: $opens -> $(daemon_opens)"
first=$(sed -n '3p' <<<"$out")
[ "$(sed -n '1,2p;4,5p' <<<"$out" | tr '\n' '|')" = "wrote 5|hello|slept|ell|" ] || fail "NFS I/O: $out"
[ "$first" != "cached 0" ] && [ "$(sed -n '6p' <<<"$out")" = "$first" ] || fail "no cached open kept: $out"
run 2 "cat /mnt/fs1/g"
expect 0 hello
sleep 5
# Closed, and with it its count as a writer: a lone open gets the exclusive
# oplock again.
run 1 "$c nfscached g : open g r : oplock 1 1 2 : close 1"
expect_lines "cached 0|handle 1|granted 2|closed|"
run 1 "cat /mnt/fs1/g"
expect 0 hello

# A server's open outlives fs1's mount on its node: the mount's end closes
# it, so that the next mount makes its own node of the file, and the
# server's end finds nothing left to close.
bg 1 "open g r : sleep 60000"
wait_for $k "handle 1"
umount_ok 1
mount_ok 1
run 1 "cat /mnt/fs1/g"
expect 0 hello
kill_client 1 $k
run 1 "$c open g r : close 1"
expect_lines "handle 1|closed|"
echo PASS
