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
nodes=$src/platform/nodes/karvnodes
name=qn$(( $$ % 100000 ))
export KARVNODES_DIR=$(mktemp -d /tmp/quintal-test.XXXXXX)
work=$KARVNODES_DIR/work
mkdir -p "$work"
cleanup() {
  local rc=$?
  [ $rc -ne 0 ] && for f in "$work"/*.log; do echo "== $f"; tail -60 "$f"; done
  "$nodes" down "$name" >/dev/null 2>&1 || true
  rm -rf "$KARVNODES_DIR"
  exit $rc
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -n "${QUINTAL_TEST_HOLD:-}" ] && sleep "$QUINTAL_TEST_HOLD"; exit 1; }

# wait_for I REGEX [SECONDS]: until node I's program has printed a match.
wait_for() {
  local end=$((SECONDS + ${3:-30}))
  until grep -Eq -- "$2" "$work/q$1.log" 2>/dev/null; do
    [ $SECONDS -ge $end ] && fail "node $1 never printed: $2"
    sleep 0.1
  done
}
count() { grep -Ec -- "$2" "$work/q$1.log" 2>/dev/null || true; }
# cmd I LINE: a command to node I's program; waits for its "done".
cmd() {
  local n; n=$(count "$1" '^done ')
  echo "$2" >"$work/f$1"
  local end=$((SECONDS + 60))
  until [ "$(count "$1" '^done ')" -gt "$n" ]; do
    [ $SECONDS -ge $end ] && fail "node $1: no answer to '$2'"
    sleep 0.1
  done
}

"$nodes" up "$name" 3 >/dev/null
desc="# type lc"
list=""
for i in 1 2 3; do
  a=$("$nodes" addr "$name" "$i")
  desc="$desc"$'\n'"$i $a $name-n$i"
  list="$list$a"$'\n'
done
for i in 1 2 3; do
  "$nodes" exec "$name" "$i" bash -c "mkdir -p /var/karv/etc /var/karv/tmp &&
    printf '%s\n' '$desc' >/var/karv/etc/zupts.nodes && printf '%s' '$list' >/var/karv/etc/cluster.nodes &&
    '$src/platform/admin/karvadmin-install' /var/karv/inst"
  "$nodes" exec "$name" "$i" bash -c "setsid '$zupts' -b 100 -t 800 >'$work/zupts$i.log' 2>&1 </dev/null &"
  "$nodes" exec "$name" "$i" bash -c "setsid '$syslogd' >'$work/syslog$i.log' 2>&1 </dev/null &"
done

# start I [OPTIONS]: node I's program; its exit code goes to its log.
start() {
  mkfifo "$work/f$1" 2>/dev/null || true
  "$nodes" exec "$name" "$1" bash -c "setsid bash -c \"'$qnode' -n /var/karv/etc/cluster.nodes \
    -i /var/karv/inst -f '$work/f$1' -v ${2:-}; echo exit \\\$?\" >>'$work/q$1.log' 2>&1 </dev/null &"
}
qpid() { pgrep -f -- "-f $work/f$1( |\$)" | head -1; }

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
end=$((SECONDS + 10))
until grep -q "668" "$work/syslog1.log"; do
  [ $SECONDS -ge $end ] && fail "no error-log entry of the lost quorum"
  sleep 0.1
done
grep -Eq "AB429E38|ab429e38" "$work/syslog1.log" || fail "error-log entry without its id"

# Core-quorum mode with single-node quorum: no group is joined.
# (core-quorum mode: the node list names the quorum nodes).
mv "$work/q2.log" "$work/q2-first.log"
"$nodes" exec "$name" 2 sed -i 's/^[0-9.]*$/& quorum/' /var/karv/etc/cluster.nodes
start 2 "-c -s"
wait_for 2 "Core quorum nodes and single node quorum cannot coexist."
wait_for 2 "Failed to join Zupt Services groups"
wait_for 2 "ZU_PT_INVALID_SOURCE_GROUP"
wait_for 2 "^exit 116$"
! grep -q "KarvRecGrApprCb\|KarvGrNPhaseCb" "$work/q2.log" || fail "a group was joined"
echo "quintal nodes test passed"
