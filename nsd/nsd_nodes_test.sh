#!/usr/bin/env bash
# Network shared disks on two real nodes: two disk files in node 1's own
# /dev, prepared by vrpreparedisk and served by node 1; node 2 does not see
# them and reads and writes the file system made over them through node
# 1's server.  Files written on each node read back with the same checksums
# on both, also after node 2 mounts again (from the disks, not its cache).
# A bad line of the configuration is reported and skipped; a disk that no
# node serves cannot be opened on node 2, whose refused mount leaves the
# file system to node 1.  When node 1's daemon is killed,
# node 2's I/O fails (node 2 loses its quorum and ends); with both daemons
# back, node 2 mounts again and reads every file.
#   nsd_nodes_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(realpath "$1")
export KARV_BUILD=$(realpath "$2") KARV_SKIP_BUILD=1
export KARVNODES_DIR=$(mktemp -d /tmp/nsd-nodes.XXXXXX)
export KARVNODES_OWNER=$$
nodes=$src/platform/nodes/karvnodes
name=$("$nodes" name ns $$)
# A failure keeps both nodes' daemon output and their daemons' waiting
# threads under the build tree's test-logs/nsd.nodes-PID (each node's
# /var/karv goes with the test).
fail() {
  echo "FAIL: $*" >&2
  local kept=$KARV_BUILD/test-logs/nsd.nodes-$$ i
  for i in 1 2; do
    [ -d "$KARVNODES_DIR/$name/n$i/var/gen" ] || continue
    mkdir -p "$kept/n$i" && cp -r "$KARVNODES_DIR/$name/n$i/var/gen/." "$kept/n$i/" 2>/dev/null || true
    timeout 30 "$nodes" exec "$name" $i karvadm dump waiters >"$kept/n$i/waiters" 2>&1 || true
  done
  [ -d "$kept" ] && echo "the nodes' logs are kept in $kept" >&2
  exit 1
}
cleanup() { "$nodes" down "$name" >/dev/null 2>&1 || true; rm -rf "$KARVNODES_DIR" "/srv/karv-$name"; }
trap cleanup EXIT
on() { timeout 120 "$nodes" exec "$name" "$1" bash -c "$2"; }
# Waits up to $2 seconds for a condition run on node $1.
await() { local i=$1 t=$2; shift 2; for _ in $(seq 1 $((t * 5))); do on "$i" "$*" && return 0; sleep 0.2; done; return 1; }
# umount returns before node $1's daemon has let fs2 go (closed its disks,
# dropped its cache); a mount made before that takes the same one again.
unmounted() { await "$1" 60 'd=$(karvadm dump disk) && ! grep -q "State of Disk nsd1 " <<<"$d"'; }

out=$(bash "$src/scripts/cluster-up.sh" --no-fs "$name" 2 2>&1) || fail "cluster-up: $out"

# The disks exist only in node 1's /dev.
out=$(on 1 'truncate -s 256M /dev/nsd1 /dev/nsd2 && vrpreparedisk -n nsd1 && vrpreparedisk -n nsd2') ||
  fail "vrpreparedisk: $out"
id1=$(sed -n 1p <<<"$out" | cut -d: -f3)
id2=$(sed -n 2p <<<"$out" | cut -d: -f3)
[ "$(sed -n 1p <<<"$out" | cut -d: -f5)" = new ] || fail "nsd1 not new: $out"
on 2 '[ ! -e /dev/nsd1 ]' || fail "node 2 sees nsd1"

# The configuration names node 1 as the server; a bad line is skipped.
for i in 1 2; do
  on $i "printf 'nsd1 $id1 $name-n1\nnsd2 $id2 $name-n1\nbad! $id1 1\nnsd3 XYZ 1\n' > /var/karv/etc/nsddisks
    echo 'fs2 rw,disks=nsd1;nsd2 /mnt/fs2' >> /var/karv/etc/filesystems; mkdir -p /mnt/fs2
    vrctl rereadnsd" || fail "rereadnsd on $i"
done
dump1=$(on 1 'karvadm dump nsd')
grep -q "disk nsd1 device /dev/nsd1 state active" <<<"$dump1" || fail "node 1 does not serve nsd1: $dump1"
grep -q "nsd2 .*$id2 local device nsd2 servers 1" <<<"$dump1" || fail "node 1 config: $dump1"
dump2=$(on 2 'karvadm dump nsd')
grep -q "nsd1 .*$id1 local device (none) servers 1" <<<"$dump2" || fail "node 2 config: $dump2"
grep -q "nsd3" <<<"$dump2$dump1" && fail "a bad line was taken"
on 1 "grep -q 'Ignoring bad NSD configuration line: nsd3 XYZ 1' /var/karv/gen/karvd.out /var/karv/gen/karvd.err" ||
  fail "bad line not reported"

out=$(on 1 'vrcrfs fs2 -d "nsd1:::1:1:1;nsd2:::2:1:1" 2>&1') || fail "vrcrfs: $out"
for i in 1 2; do on $i 'karvmount M:fs2 >/dev/null && mountpoint -q /mnt/fs2' || fail "mount on $i"; done
grep -q "Active NSD server: 1" <<<"$(on 2 'karvadm dump disk')" || fail "node 2 does not use the server"

# Files written on each node read back alike on both.
on 1 'dd if=/dev/urandom of=/mnt/fs2/one bs=1M count=24 status=none && head -c 12345 /dev/urandom > /mnt/fs2/small1'
on 2 'dd if=/dev/urandom of=/mnt/fs2/two bs=1M count=24 status=none && head -c 777 /dev/urandom > /mnt/fs2/small2 &&
  sync /mnt/fs2'
sums() { on "$1" 'cd /mnt/fs2 && md5sum one two small1 small2'; }
s1=$(sums 1); s2=$(sums 2)
[ "$s1" = "$s2" ] || fail "checksums differ: $s1 / $s2"
# Node 2 reads them again from the disks, through the server.
on 2 'umount /mnt/fs2' && unmounted 2 && on 2 'karvmount M:fs2 >/dev/null' || fail "mount again on 2"
reads=$(on 1 'karvadm dump nsd' | sed -n 's/.* \([0-9]*\) reads.*/\1/p')
[ "$(sums 2)" = "$s1" ] || fail "node 2 reads other data after mounting again"
reads2=$(on 1 'karvadm dump nsd' | sed -n 's/.* \([0-9]*\) reads.*/\1/p')
[ "$reads2" -gt "$reads" ] || fail "node 2's reads did not reach the server ($reads, $reads2)"
# The modes hold for data that comes through the server.
on 2 'echo secret > /mnt/fs2/private && chmod 600 /mnt/fs2/private'
msg=$(on 2 "su nobody -s /bin/bash -c 'cat /mnt/fs2/private' 2>&1") && fail "nobody read a private file"
grep -q "Permission denied" <<<"$msg" || fail "private file: $msg"
on 2 "su nobody -s /bin/bash -c 'md5sum /mnt/fs2/one'" | grep -q "$(sed -n 1p <<<"$s1" | cut -d' ' -f1)" ||
  fail "nobody cannot read a public file"

# A disk that no node serves is not reached from node 2.
# (The servers may go while node 2's daemon still unmounts, writing its log.)
on 2 "printf 'nsd1 $id1\nnsd2 $id2\n' > /var/karv/etc/nsddisks && umount /mnt/fs2 && vrctl rereadnsd" ||
  fail "rereadnsd without servers"
unmounted 2 || fail "node 2 did not let fs2 go after its unmount"
msg=$(on 2 'karvmount M:fs2 2>&1') && fail "node 2 mounted disks it cannot reach"
# Node 2's refusal leaves the disks to node 1, which still reaches them.
on 1 'mountpoint -q /mnt/fs2 && md5sum /mnt/fs2/one' | grep -q "$(sed -n 1p <<<"$s1" | cut -d' ' -f1)" ||
  fail "node 1 lost the file system when node 2 could not reach its disks"
grep -q "Too many disks are unavailable" <<<"$(on 1 'cat /var/karv/gen/karvd.err')" &&
  fail "node 2's refusal marked the disks down"
on 2 "printf 'nsd1 $id1 1\nnsd2 $id2 1\n' > /var/karv/etc/nsddisks && vrctl rereadnsd" || fail "rereadnsd back"
on 2 'karvmount M:fs2 >/dev/null' || fail "mount on 2 after the server is named again"

# Node 1's daemon killed: node 2 cannot reach the disks (and, of two nodes,
# loses its quorum); both daemons back, node 2 mounts again.
on 1 'kill -9 $(cat /var/karv/gen/karvd.pid)'
msg=$(on 2 'cat /mnt/fs2/two > /dev/null 2>&1; dd if=/dev/urandom of=/mnt/fs2/three bs=1M count=8 conv=fsync status=none 2>&1') &&
  fail "node 2 wrote with its server gone"
await 2 60 '[ -s /var/karv/gen/karvd.rc ]' || fail "node 2's daemon stayed up without quorum"
on 1 'umount -f /mnt/fs2 2>/dev/null; true'
on 2 'umount -f /mnt/fs2 2>/dev/null; true'
gen=/var/karv/gen inst=/usr/ovk/karv
for i in 1 2; do
  on $i "rm -f $gen/karvd.rc; setsid -f bash -c 'setsid sh -c \"echo \\\$\\\$ > $gen/karvd.pid; exec $inst/bin/karvd -d /var/karv/etc\" \
    >>$gen/karvd.out 2>>$gen/karvd.err; echo \$? > $gen/karvd.rc' </dev/null >/dev/null 2>&1"
done
for i in 1 2; do
  await $i 90 "[ \$(grep -c 'karvd ready' $gen/karvd.out) -ge 2 ]" || fail "daemon $i not ready again"
done
for i in 1 2; do await $i 30 'karvmount M:fs2 >/dev/null 2>&1 && mountpoint -q /mnt/fs2' || fail "mount again on $i"; done
[ "$(sums 2)" = "$s1" ] || fail "node 2 reads other data after the server came back"
echo "nsd nodes test passed"
