#!/usr/bin/env bash
# The operator's scripts: scripts/cluster-up.sh makes a two-node cluster with
# fs1 mounted on both nodes and a one-node cluster with group services from one
# build tree, every node finds the installed programs on its PATH, and
# scripts/cluster-down.sh unmounts and stops it all, every daemon with 0; a
# second cluster-up.sh finds fs1 again, beside a disk file that fs1 had and
# gave up.
#   cluster_scripts_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(realpath "$1")
export KARV_BUILD=$(realpath "$2") KARV_SKIP_BUILD=1
export KARVNODES_DIR=$(mktemp -d /tmp/cluster-scripts.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
nodes=$src/platform/nodes/karvnodes
name=$("$nodes" name cs $$)
fail() { echo "FAIL: $*" >&2; exit 1; }
fsdir=/srv/karv-$name
cleanup() { "$nodes" down "$name" >/dev/null 2>&1 || true; rm -rf "$KARVNODES_DIR" "$fsdir"; }
trap cleanup EXIT
on() { "$nodes" exec "$name" "$1" bash -c "$2"; }

# Every daemon ends with 0, and every mount is gone before.
down_cleanly() {
  local out
  out=$(bash "$src/scripts/cluster-down.sh" "$name" 2>&1) || fail "cluster-down: $out"
  for i in $(seq 1 "$1"); do
    grep -qx "node $i: karvd exit code 0" <<<"$out" || fail "node $i did not stop with 0: $out"
  done
  grep -qx "cluster $name: stopped" <<<"$out" || fail "cluster-down: $out"
  [ -z "$("$nodes" list)" ] || fail "cluster left: $("$nodes" list)"
}
mounted() { on "$1" "awk '\$2 == \"/mnt/fs1\" && \$3 == \"fuse.karv\"' /proc/mounts | grep -q ."; }

out=$(bash "$src/scripts/cluster-up.sh" "$name" 2 2>&1) || fail "cluster-up: $out"
for i in 1 2; do
  grep -q "^node $i ($name-n$i): karvd ready (pid [0-9]*)$" <<<"$out" || fail "node $i not ready: $out"
done
grep -qx "fs1: made over 2 file disks of 512M in $fsdir, mounted on /mnt/fs1 on nodes 1-2" <<<"$out" ||
  fail "fs1 not made: $out"
for w in "run a command on node I: " "unmount fs1 on node I: " "take the cluster down: "; do
  grep -q "^$w" <<<"$out" || fail "no line '$w': $out"
done
# The two nodes' pools together take at most a sixteenth of the machine's
# memory (each at least 64 MiB), and a pool takes memory only as it fills:
# a daemon that has written one small file has little of it resident.
pool=$(sed -n "s/^cluster $name: 2 node(s) ready, a page pool of \([0-9]*\)M on each .*/\1/p" <<<"$out")
share=$(awk '/^MemTotal:/ { print int($2 / 16384) }' /proc/meminfo)
[ -n "$pool" ] && { [ $((2 * pool)) -le "$share" ] || [ "$pool" = 64 ]; } ||
  fail "page pool of ${pool:-?} MiB per node, the machine's sixteenth $share MiB: $out"
# fs1 is mounted on both nodes for ordinary programs: what one node writes
# the other reads.
for i in 1 2; do mounted $i || fail "fs1 not mounted on node $i: $(on $i 'grep karv /proc/mounts')"; done
on 1 'mkdir /mnt/fs1/tour && echo "written on node 1" > /mnt/fs1/tour/f' || fail "write on node 1"
[ "$(on 2 'cat /mnt/fs1/tour/f')" = "written on node 1" ] || fail "node 2 reads: $(on 2 'ls -l /mnt/fs1/tour')"
for i in 1 2; do
  shmem=$(on $i 'awk "/^RssShmem:/ { print int(\$2 / 1024) }" /proc/$(cat /var/karv/gen/karvd.pid)/status')
  [ "$shmem" -lt $((pool / 2)) ] || fail "node $i: $shmem MiB of its $pool MiB pool resident at start"
done
# The daemon's lines reach its output as they happen, not when it ends.
on 1 'grep -q "Successfully subscribed to allAdapterMembership group" /var/karv/gen/karvd.out' ||
  fail "daemon output held back: $(on 1 'cat /var/karv/gen/karvd.out')"
# Commands run on a node find the installed programs; the console's
# dump shows both nodes, the group services' state and the manager.
[ "$(on 2 'command -v karvadm')" = /usr/ovk/karv/bin/karvadm ] || fail "karvadm not on PATH"
[ "$("$nodes" exec "$name" 2 bash -lc 'command -v karvadm')" = /usr/ovk/karv/bin/karvadm ] ||
  fail "karvadm not on a login shell's PATH"
# An ordinary user is told that the console is root's.
rc=0; msg=$(on 1 "setpriv --reuid=65534 --regid=65534 --clear-groups karvadm dump cfgmgr" 2>&1) || rc=$?
[ $rc = 1 ] && [ "$msg" = "karvadm: only root may use this command (Operation not permitted)" ] ||
  fail "karvadm as an ordinary user: $rc $msg"
dump=$(on 2 'karvadm dump cfgmgr')
grep -q "^  2 nodes in the cluster$" <<<"$dump" || fail "dump cfgmgr: $dump"
grep -q "Group State:Active" <<<"$dump" || fail "no group-services state: $dump"
grep -q "^Cluster configuration manager is .* (other node)" <<<"$dump" || fail "no manager: $dump"
on 1 'vrlsmgr' || fail "vrlsmgr on node 1"
rc=0; on 1 'karvadm dump bogus' >/dev/null 2>&1 || rc=$?
[ $rc = 22 ] || fail "karvadm dump bogus exited $rc"
on 1 '[ -u /usr/ovk/karv/bin/vrlssnapshot ] && [ ! -u /usr/ovk/karv/bin/vrdf ]' ||
  fail "set-uid bits: $(on 1 'ls -l /usr/ovk/karv/bin')"
# The node list that the daemon read is the scripts' default one.
[ "$(on 1 'wc -l < /etc/cluster.nodes')" = 2 ] || fail "node list: $(on 1 'cat /etc/cluster.nodes')"
[ "$(on 1 '/usr/ovk/karv/bin/qxnodelist')" = /etc/cluster.nodes ] || fail "scripts' node list"
# A disk added to fs1 and deleted again leaves its file in the folder, its
# descriptor invalidated: no disk of fs1 for the next run.
out=$(on 1 "truncate -s 256M $fsdir/d3 && vradddisk fs1 -d '$fsdir/d3:file:512:1:1:1' &&
  vrdeldisk fs1 -d $fsdir/d3" 2>&1) || fail "adding and deleting d3: $out"
[ -f "$fsdir/d3" ] || fail "no d3 left in $fsdir"

down_cleanly 2

# A second run finds fs1 on its disks and mounts it again, with the file.
out=$(bash "$src/scripts/cluster-up.sh" "$name" 2 2>&1) || fail "cluster-up again: $out"
grep -qx "fs1: found on its 2 disks in $fsdir (not formatted again), mounted on /mnt/fs1 on nodes 1-2" \
  <<<"$out" || fail "fs1 not found again: $out"
for i in 1 2; do
  [ "$(on $i 'cat /mnt/fs1/tour/f')" = "written on node 1" ] || fail "node $i lost the file"
done
down_cleanly 2

# A one-node cluster with group services is ready on its own.
# --no-fs leaves only the daemons.
out=$(bash "$src/scripts/cluster-up.sh" --no-fs "$name" 1 2>&1) || fail "cluster-up 1: $out"
grep -q "^node 1 ($name-n1): karvd ready (pid [0-9]*)$" <<<"$out" || fail "lone node not ready: $out"
! grep -q "^fs1" <<<"$out" && ! mounted 1 || fail "--no-fs mounted fs1: $out"
grep -q "Group State:Active" <<<"$(on 1 'karvadm dump cfgmgr')" || fail "lone node's group state"
down_cleanly 1
echo "cluster scripts: all checks passed"
