#!/usr/bin/env bash
# Two daemons of cluster type LC with single-node quorum, in node
# namespaces: the first, alone, waits a minute for its partner and is then
# ready as a single node, where ActivateSingleNode is taken; the partner's
# join makes the pair active, where the command is refused; a killed
# partner leaves the survivor running alone after its recovery.
#   karvd_twonode_test.sh KARVNODES KARVHOST KARVD ZUPTS KARVADM SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4")
adm=$(realpath "$5") src=$(realpath "$6")
name=$("$nodes" name kt $$)
extra_cfg="usesinglenodequorum yes
wait4tromirl no"
. "$src/quintal/karvd_test_lib.sh"
karvd_nodes_up 2

t0=$SECONDS
start 1
wait_on 1 "grep -q 'Two-node nodeset: useSingleNodeQuorum yes.' /tmp/d.err" || fail "node 1: not two-node"
wait_on 1 "grep -q 'Wait 60 seconds for partner to join' /tmp/d.err" 20 || fail "node 1: no wait"
wait_on 1 "grep -q 'Waiting for partner node... ' /tmp/d.err" 80 || fail "node 1: no second wait"
wait_on 1 "grep -q 'karvd ready' /tmp/d.out" 20 || fail "node 1: not ready alone"
[ $((SECONDS - t0)) -ge 55 ] || fail "node 1 ready after $((SECONDS - t0)) s"
out=$(on 1 "$adm ActivateSingleNode 2>&1")
[[ $out == *"Activated the thread waiting for ACTIVE state."* ]] || fail "activate alone: $out"

start 2
wait_on 2 "grep -q 'karvd ready' /tmp/d.out" 60 || fail "node 2: not ready"
out=$(on 2 "$adm ActivateSingleNode 2>&1")
[[ $out == *"karvadm ActivateSingleNode works only in SINGLENODE state."* ]] || fail "activate with two: $out"

kill -KILL "$(dpid 2)"
wait_on 1 "grep -q 'Recovered 1 nodes.' /tmp/d.out" 60 || fail "node 1: no recovery"
out=$(on 1 "$adm ActivateSingleNode 2>&1")
[[ $out == *"Activated the thread waiting for ACTIVE state."* ]] || fail "activate after the partner: $out"
on 1 "[ ! -e /tmp/d.rc ]" || fail "node 1 ended"
echo "karvd two-node test passed"
