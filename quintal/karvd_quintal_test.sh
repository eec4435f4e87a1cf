#!/usr/bin/env bash
# Three daemons of cluster type LC without a configured primary, in node
# namespaces, each with its host and its group service: membership makes
# them ready with the first joined node as configuration manager; a killed
# daemon is recovered by the others and joins again after its restart; two
# killed leave the last one without quorum (exit 116).
#   karvd_quintal_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
name=$("$nodes" name kq $$)
. "$src/quintal/karvd_test_lib.sh"
karvd_nodes_up 3

start_first
wait_on 1 "grep -q 'Cluster type: .LC.' /tmp/d.err" || fail "node 1: no cluster type"
start 2
start 3
for i in 1 2 3; do
  wait_on "$i" "grep -q 'karvd ready' /tmp/d.out" 60 || fail "node $i: no 'karvd ready'"
  on "$i" "grep -q \"Cluster type: 'LC'\" /tmp/d.err" || fail "node $i: no cluster type"
done

kill -KILL "$(dpid 3)"
for i in 1 2; do
  wait_on "$i" "grep -q 'Recovered 1 nodes.' /tmp/d.out" 60 || fail "node $i: no recovery"
done
# After its restart the node joins again and is ready.
start 3
wait_on 3 "[ \$(grep -c 'karvd ready' /tmp/d.out) -ge 2 ]" 60 || fail "node 3: not ready again"
kill -KILL "$(dpid 3)"
kill -KILL "$(dpid 2)"
wait_on 1 "grep -q 'Lost quorum. Shutting down the daemon' /tmp/d.out /tmp/d.err" 60 || fail "node 1: quorum not lost"
wait_on 1 "[ -s /tmp/d.rc ]" 60 || fail "node 1 did not end"
[ "$(on 1 'cat /tmp/d.rc')" = 116 ] || fail "node 1 ended with $(on 1 'cat /tmp/d.rc')"
for i in 1 2 3; do echo "== node $i"; on "$i" "cat /tmp/d.out /tmp/d.err" | grep -v "arg:\|rip:\|_end" | head -40; done
echo "karvd quintal test passed"
