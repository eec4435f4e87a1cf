#!/usr/bin/env bash
# Core-quorum mode with real daemons in node namespaces: nodes 1 and 3-6
# are the quorum nodes (each with its group service), node 2 is not and
# joins the daemon group through the leader, node 1.  Its first candidate,
# node 3, is not the configuration manager and redirects it.  A killed
# non-quorum daemon is failed by the leader's broken-connection handler and
# recovered by the leave protocol's phases; it joins again after its
# restart.  Cut off from the others, it is failed by the leader's check of
# late lease renewals once its pings go unanswered.  A killed quorum node is reported by the core group; a killed
# leader is followed by the next core member, which takes the group over;
# with only two quorum nodes left the group has lost quorum and every
# daemon ends (exit 116), the non-quorum one through the quorum-lost message.
#   karvd_corequorum_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
name=$("$nodes" name kc $$)
quorum_list="1 3 4 5 6"
extra_cfg=$'usedisklease yes\nleaseduration 4\nleaserenewaltimeout 2\npingperiod 1\nmaxpingsmissed 1'
. "$src/quintal/karvd_test_lib.sh"
karvd_nodes_up 6
alive() { on "$1" 'kill -0 $(cat /tmp/d.pid) 2>/dev/null'; }

start_first
wait_on 1 "grep -q 'Cluster type: .LC.' /tmp/d.err" || fail "node 1: no cluster type"
for i in 3 4 5 6; do start "$i"; done
for i in 1 3 4 5 6; do
  wait_on "$i" "grep -q 'karvd ready' /tmp/d.out" 90 || fail "node $i: no 'karvd ready'"
done
start 2
wait_on 2 "grep -q 'karvd ready' /tmp/d.out" 90 || fail "node 2: no 'karvd ready'"
on 2 "grep -q 'Connected to .*$name-n3' /tmp/d.out" || fail "node 2 did not ask node 3 first"

# The non-quorum daemon dies: the leader fails it, every member runs the
# leave protocol's recovery.
kill -KILL "$(dpid 2)"
for i in 1 3 4 5 6; do
  wait_on "$i" "grep -q 'Recovering nodes: $name-n2' /tmp/d.err" 60 || fail "node $i: no recovery of node 2"
  wait_on "$i" "grep -q 'Recovered 1 nodes.' /tmp/d.out" 60 || fail "node $i: recovery did not end"
done
start 2
wait_on 2 "[ \$(grep -c 'karvd ready' /tmp/d.out) -ge 2 ]" 90 || fail "node 2: not ready again"

# Node 2 cut off: its renewals stop and its pings go unanswered, so the
# leader declares it failed after the missed-ping limit, long before its
# connections could time out.
"$nodes" isolate "$name" 2
for i in 1 3 4 5 6; do
  wait_on "$i" "[ \$(grep -c 'Recovering nodes: $name-n2' /tmp/d.err) -ge 2 ]" 30 ||
    fail "node $i: late node 2 not recovered"
done
# Without its lease the node's dead-man switch has ended its daemon and host.
"$nodes" rejoin "$name" 2
wait_on 2 "[ -s /tmp/d.rc ] && ! ss -xl | grep -q /dev/qd0" 30 || fail "node 2's dead-man switch did not end it"
on 2 "rm -f /dev/qd0; setsid -f $host --device /dev/qd0 >>/tmp/host.log 2>&1
for k in \$(seq 100); do [ -S /dev/qd0 ] && exit 0; sleep 0.1; done; exit 1" || fail "node 2: no host"
start 2
wait_on 2 "[ \$(grep -c 'karvd ready' /tmp/d.out) -ge 3 ]" 90 || fail "node 2: not ready a third time"

# A quorum node dies: the core group reports it, the leader drives recovery.
kill -KILL "$(dpid 6)"
for i in 1 2 3 4 5; do
  wait_on "$i" "grep -q 'Recovering nodes: $name-n6' /tmp/d.err" 60 || fail "node $i: no recovery of node 6"
done
# The leader dies: the next core member takes the group over and recovers it.
kill -KILL "$(dpid 1)"
for i in 2 3 4 5; do
  wait_on "$i" "grep -q 'Recovering nodes: $name-n1' /tmp/d.err" 60 || fail "node $i: no recovery of node 1"
done
# Node 2 lost its configuration manager: it searches the group again (done
# once the new manager renews its lease) and lives on past twice the lease
# time.
sleep 10
for i in 2 3 4 5; do alive "$i" || fail "node $i died after the takeover"; done
# Two of five quorum nodes are no quorum.
kill -KILL "$(dpid 3)"
for i in 2 4 5; do
  wait_on "$i" "grep -q 'Lost quorum. Shutting down the daemon' /tmp/d.out /tmp/d.err" 60 || fail "node $i: quorum not lost"
  wait_on "$i" "[ -s /tmp/d.rc ]" 60 || fail "node $i did not end"
  [ "$(on "$i" 'cat /tmp/d.rc')" = 116 ] || fail "node $i ended with $(on "$i" 'cat /tmp/d.rc')"
done
echo "karvd core-quorum test passed"
