#!/usr/bin/env bash
# Membership over group services on three nodes of the node harness, cluster
# type LC, no configured primary: each node runs the group service, a
# syslog listener and karvqnode (the daemon's membership layer).  Checks:
# the joins and readiness with the first joined node as configuration
# manager, the dump, the quorum command, a killed node recovered in phases
# 0-2 and its return, the lost-quorum shutdown when two of three are gone,
# and that core-quorum mode with single-node quorum joins no group.
#   quintal_nodes_test.sh KARVQNODE ZUPTS KARVSYSLOGD SOURCE_DIR
set -euo pipefail
qnode=$(realpath "$1")
zupts=$(realpath "$2")
syslogd=$(realpath "$3")
src=$(realpath "$4")
name=$("$src/platform/nodes/karvnodes" name qn $$)
. "$src/quintal/qnode_test_lib.sh"
qnodes_up 3

# Node 1 first: it forms the groups alone (Initial, below quorum 2) and leads.
start 1
wait_for 1 "KarvGrApprCb: .*request ZU_PT_JOIN"
start 2
start 3
for i in 1 2 3; do
  wait_for "$i" "^karvd ready"
  wait_for "$i" "Cluster type: 'LC'"
  wait_for "$i" "^configuration manager 0$"
  wait_for "$i" "Successfully subscribed to allAdapterMembership group"
done
# KarvRecGroup is joined before KarvGroup.
for i in 1 2 3; do
  r=$(grep -n "KarvRecGrApprCb: protocol ZU_PT_JOIN" "$work/q$i.log" | head -1 | cut -d: -f1)
  k=$(grep -n "KarvGrNPhaseCb: request ZU_PT_JOIN" "$work/q$i.log" | head -1 | cut -d: -f1)
  [ -n "$r" ] && [ -n "$k" ] && [ "$r" -lt "$k" ] || fail "node $i: KarvRecGroup not joined first"
done
cmd 2 dump
grep -q "Quintal Group Names: KarvGroup, KarvRecGroup; Group State:Active; Quorum:2 Version:(700:700)" \
  "$work/q2.log" || fail "dump"

# The quorum command: bad arguments propose nothing; reset proposes Refresh.
cmd 1 "quorum 0"
grep -q "missing or invalid quorum arguments" "$work/q1.log" || fail "quorum 0 accepted"
cmd 1 "quorum reset"
wait_for 2 "KarvGrNPhaseCb: request ZU_PT_STATE_VALUE_CHANGE .* proposed Refresh"
wait_for 3 "KarvGrApprCb: .*request ZU_PT_STATE_VALUE_CHANGE .*current Active"

# A killed node: recovery phases 0-2 on the survivors, then its return.
kill -KILL "$(qpid 3)"
for i in 1 2; do
  wait_for "$i" "VRRecovery: step 2 new configuration manager 0"
  wait_for "$i" "VRRecovery: step 3"
  wait_for "$i" "VRRecovery: step 4"
  wait_for "$i" "^Recovered 1 nodes\."
done
mv "$work/q3.log" "$work/q3-first.log"
start 3
wait_for 3 "^karvd ready"
wait_for 3 "^configuration manager 0$"

# Two of three killed: the survivor loses quorum and ends with 116.
kill -KILL "$(qpid 3)" "$(qpid 2)"
wait_for 1 "Lost quorum. Shutting down the daemon"
wait_for 1 "^exit 116$"
end=$((SECONDS + 30))   # as long as any other step may take
until grep -q "668" "$work/syslog1.log"; do
  [ $SECONDS -ge $end ] && fail "no error-log entry of the lost quorum"
  sleep 0.1
done
grep -Eq "AB429E38|ab429e38" "$work/syslog1.log" || fail "error-log entry without its id"

# Core-quorum mode with single-node quorum: no group is joined.
# (core-quorum mode: the node list names the quorum nodes; single-node
# quorum needs a list of two, else it is turned off).
mv "$work/q2.log" "$work/q2-first.log"
"$nodes" exec "$name" 2 sed -i -e "/^$("$nodes" addr "$name" 3)\$/d" -e 's/^[0-9.]*$/& quorum/' \
  /var/karv/etc/cluster.nodes
start 2 "-c -s"
wait_for 2 "Core quorum nodes and single node quorum cannot coexist."
wait_for 2 "Failed to join Zupt Services groups"
wait_for 2 "ZU_PT_INVALID_SOURCE_GROUP"
wait_for 2 "^exit 116$"
! grep -q "KarvRecGrApprCb\|KarvGrNPhaseCb" "$work/q2.log" || fail "a group was joined"
echo "quintal nodes test passed"
