#!/usr/bin/env bash
# Three daemons of cluster type LC with their group services in node
# namespaces (membership marks the nodes up, the first joined is the
# configuration manager), the administration script stand-ins in each
# node's own /usr/ovk/karv: the manager list and change commands on the
# configuration manager and the remote command across the daemons.
#   karvd_admin_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
bin=$(cd "$(dirname "$karvd")/../cfgmgr" && pwd)
script=/usr/ovk/karv/bin/qxremote
name=$("$nodes" name ka $$)
. "$src/quintal/karvd_test_lib.sh"
karvd_nodes_up 3
# The first node joins first and so becomes the configuration manager; it
# is ready once the others give it quorum.
start_first
wait_on 1 "grep -q 'Cluster type: .LC.' /tmp/d.err" || fail "node 1: no cluster type"
start 2
start 3
for i in 1 2 3; do
  wait_on "$i" "grep -q 'karvd ready' /tmp/d.out" 60 || fail "node $i: no 'karvd ready'"
done
h1=$(on 1 hostname) h2=$(on 2 hostname) h3=$(on 3 hostname)


# --- manager list and change commands on the configuration manager ---
run 1 "$bin/vrlsmgr"
expect 0; [ -z "$out" ] || fail "vrlsmgr without file systems printed: $out"
run 1 "$bin/vrchmgr"
expect 22 "Device argument is missing."
grep -qxF "Usage: vrchmgr Device [NodeName]" <<<"$out" || fail "no usage: $out"
[ "$(wc -l <<<"$out")" = 2 ] || fail "vrchmgr without argument: $out"
# The administration database knows three file systems from now on; the
# configuration manager has no record of them yet.
# Every node knows the file systems: an appointed manager reads their options.
for i in 1 2 3; do
  on "$i" "printf '%s\n' 'fs1 rw,disks=d1;d2 /mnt/fs1' 'fs2 disks=d3' 'fs3 disks=d4' > /var/karv/etc/filesystems"
done
run 1 "$bin/vrlsmgr"
expect 0; [ -z "$out" ] || fail "vrlsmgr without records printed: $out"
run 1 "$bin/vrchmgr fs9"
[ "$rc" != 0 ] || fail "vrchmgr of an unknown file system succeeded: $out"
run 1 "$bin/vrchmgr fs1 1 2"
expect 22 "Too many arguments specified."
run 1 "$bin/vrchmgr /dev/fs1 2"
expect 0 "Node 2 ($h2) appointed as manager for fs1."
run 1 "$bin/vrchmgr fs1 2"
expect 0 "Node 2 ($h2) already manager for fs1."
run 1 "$bin/vrchmgr fs2"
expect 0
run 1 "$bin/vrlsmgr"
expect 0 "file system      manager node       [from 1 ($h1)]"
grep -qxF -- "---------------- ------------------" <<<"$out" || fail "no ruler: $out"
grep -q "^fs1  *2 ($h2)" <<<"$out" || fail "fs1 not listed with node 2: $out"
run 1 "$bin/vrlsmgr fs3 /dev/fs1 fs9"
expect 0
list=$(sed -n '/^----/,$p' <<<"$out" | tail -n +2)
[ "$(sed -n 1p <<<"$list")" = "fs3              (none appointed)" ] || fail "fs3 not first: $out"
grep -q "^fs1  *2 ($h2)" <<<"$(sed -n 2p <<<"$list")" || fail "fs1 not second: $out"
[ "$(wc -l <<<"$list")" = 2 ] || fail "not two lines listed: $out"
grep -q "^fs9 " <<<"$out" && fail "unknown fs9 listed: $out"
# From the other nodes the commands run on the configuration manager too.
run 2 "$bin/vrlsmgr fs1"
expect 0 "file system      manager node       [from 1 ($h1)]"
grep -q "^fs1  *2 ($h2)" <<<"$out" || fail "fs1 not listed from node 2: $out"
run 3 "$bin/vrchmgr fs3 3"
expect 0 "Node 3 ($h3) appointed as manager for fs3."
run 1 "$bin/vrchmgr fs1 -r"
expect 0
run 1 "$bin/vrlsmgr fs1"
expect 0 "fs1              (none appointed)"
echo "manager commands checked"

# --- remote command ---
run 1 "$bin/vrdsh $script echo hello"
expect 0 "$h1: $h1: hello"
grep -qxF "$h2: $h2: hello" <<<"$out" && grep -qxF "$h3: $h3: hello" <<<"$out" ||
  fail "not every node answered: $out"
run 1 "$bin/vrdsh -w 1,1,2 $script echo once"
expect 0
[ "$(grep -c ': once$' <<<"$out")" = 2 ] && ! grep -q "^$h3:" <<<"$out" ||
  fail "-w 1,1,2 did not reach nodes 1 and 2 once each: $out"
run 1 "$bin/vrdsh -w 1,2"
expect 22
for bad in /usr/ovk/karv/bin/qxremotf /usr/ovk/karv/bin/qxremote/ /bin/sh; do
  run 1 "$bin/vrdsh $bad mark refused"
  expect 1
done
run 1 "$bin/vrdsh $script echo $(printf 'x%.0s' $(seq 480))"   # 512 characters
expect 7
run 1 "$bin/vrdsh $script echo $(printf 'x%.0s' $(seq 479))"   # 511 characters
expect 0
run 1 "$bin/vrdsh -w 3 $script lines 600"
expect 0 "$h3: line 0001$(printf '.%.0s' $(seq 40))"
[ "$(wc -l <<<"$out")" = 11 ] || fail "600 bytes not cut into 11 lines: $out"
[ "$(tail -1 <<<"$out")" = "$h3: line 0011.." ] || fail "output not cut at 511 bytes: $out"
run 1 "$bin/vrdsh -w 2,3 $script exit 3 oops"
expect 6 "$h2: rc 3"
grep -qxF "$h3: oops" <<<"$out" || fail "no output with the status: $out"
run 1 "$bin/vrdsh -A $script exit 5"
expect 0; [ -z "$out" ] || fail "asynchronous run printed: $out"
run 1 "$bin/vrdsh -A $script mark async"
expect 0
for i in 1 2 3; do
  on "$i" 'for k in $(seq 50); do [ -s /var/karv/tmp/qxremote.async ] && exit 0; sleep 0.1; done; exit 1' ||
    fail "node $i did not run the asynchronous script"
  on "$i" '[ ! -e /var/karv/tmp/qxremote.refused ]' || fail "node $i ran a refused program"
done
# A node whose daemon is down.
on 3 "kill -KILL $(dpid 3)"
wait_on 1 "grep -q 'Recovered 1 nodes.' /tmp/d.out" 60 || fail "node 3's failure not recovered"
run 1 "$bin/vrdsh -w 1,2,3 $script echo late"
expect 0 "$h3: rc 127"
grep -qxF "$h2: $h2: late" <<<"$out" || fail "node 2 did not answer beside the down node: $out"
# Without a list, the failed node is no destination.
run 1 "$bin/vrdsh $script echo later"
expect 0 "$h2: $h2: later"
grep -q "^$h3:" <<<"$out" && fail "the failed node was asked: $out"
echo "karvd administration test passed"
