#!/usr/bin/env bash
# Single-node quorum asked for with three nodes listed: the daemons say that
# default quorum is used, and use it.  A lone node is not ready alone; the
# partners join during its wait and all three are ready; killed together,
# they leave the first node without quorum: it says so once and ends with
# the quorum-loss exit, never an assertion.
#   karvd_twonode_listed3_test.sh KARVNODES KARVHOST KARVD ZUPTS VRCTL SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4")
vrctl=$(realpath "$5") src=$(realpath "$6")
name=$("$nodes" name kl $$)
extra_cfg="usesinglenodequorum yes
wait4tromirl no"
. "$src/quintal/karvd_test_lib.sh"
karvd_nodes_up 3

start 1
wait_on 1 "grep -q 'more than 2 nodes are defined in .*Using default quorum behavior.' /tmp/d.err" 20 ||
  fail "node 1: no default-quorum message"
on 1 "! grep -q 'Two-node nodeset: useSingleNodeQuorum yes.' /tmp/d.err" || fail "node 1: still two-node"
# Alone it counts a quorum of two and one node up, and is not ready.
wait_on 1 "$vrctl quorumstate 2>/dev/null | grep -q '^2:1:3:'" 30 ||
  fail "node 1: quorum state $(on 1 "$vrctl quorumstate 2>&1" || true)"
on 1 "! grep -q 'karvd ready' /tmp/d.out" || fail "node 1 ready alone"

start 2
start 3
for i in 1 2 3; do
  wait_on "$i" "grep -q 'karvd ready' /tmp/d.out" 90 || fail "node $i: no 'karvd ready'"
done
kill -KILL "$(dpid 2)" "$(dpid 3)"
wait_on 1 "[ -s /tmp/d.rc ]" 90 || fail "node 1 did not end"
rc=$(on 1 'cat /tmp/d.rc')
[ "$rc" = 116 ] || fail "node 1 ended with $rc"
n=$(on 1 "cat /tmp/d.out /tmp/d.err | grep -c 'Lost quorum. Shutting down the daemon'" || true)
[ "$n" = 1 ] || fail "node 1: 'Lost quorum' shown $n times"
on 1 "! grep -q 'Assert exp' /tmp/d.err" || fail "node 1: assertion"
echo "karvd two-node test with three nodes listed passed"
