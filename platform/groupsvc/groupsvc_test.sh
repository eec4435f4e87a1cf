#!/usr/bin/env bash
# Runs the group service on three nodes of the node harness with scripted
# providers and checks: n-phase joins (continue, reject with message,
# approve), one-phase groups, one- and two-phase state changes, failure
# leaves after killed providers (one-phase groups first, restarted on a
# second failure), a join of a provider whose earlier incarnation has not
# left, four dispatchers with blocked callbacks that do not fail their node,
# a provider that never votes failed at its group's time limit,
# adapter notifications with the own adapter's loss, and a cut link whose
# healing dissolves the copy of a group that lacks its oldest member, and
# a stall of the oldest node's service that its peers outlast.
#   groupsvc_test.sh ZUPTS ZUPTPROV
set -euo pipefail
zupts=$(realpath "$1")
prov=$(realpath "$2")
nodes=$(realpath "$(dirname "$0")/../nodes/karvnodes")
name=$("$nodes" name gs $$)
export KARVNODES_DIR=$(mktemp -d /tmp/groupsvc-test.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
work=$KARVNODES_DIR/work
mkdir -p "$work"
cleanup() {
  local rc=$?
  [ $rc -ne 0 ] && for f in "$work"/*.out "$work"/*.log; do [ -e "$f" ] || continue; echo "== $f"; tr -d '\0' <"$f" | tail -40; done
  "$nodes" down "$name" >/dev/null 2>&1 || true
  rm -rf "$KARVNODES_DIR"
  exit $rc
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_for NAME REGEX [SECONDS]: until provider NAME has printed a matching line.
wait_for() {
  local end=$((SECONDS + ${3:-10}))
  until grep -Eq -- "$2" "$work/$1.out"; do
    [ $SECONDS -ge $end ] && fail "$1 never printed: $2"
    sleep 0.05
  done
}
# line NAME REGEX: the number of the first matching line of provider NAME.
line() { grep -En -- "$2" "$work/$1.out" | head -1 | cut -d: -f1; }
absent() { ! grep -Eq -- "$2" "$work/$1.out" || fail "$1 printed: $2"; }

"$nodes" up "$name" 3 >/dev/null
for i in 1 2 3; do echo "$i $("$nodes" addr "$name" "$i") $name-n$i"; done >"$work/cluster"
for i in 1 2 3; do
  "$nodes" exec "$name" "$i" "$zupts" -c "$work/cluster" -b 100 -t 800 -s "$work/s$i.sock" \
    >"$work/svc$i.log" 2>&1 &
done
# A view change gives up the protocols it finds running, so the checks start
# once every service sees all three nodes.
for i in 1 2 3; do
  end=$((SECONDS + 30))
  until grep -Eq "view: [123] [123] [123];" "$work/svc$i.log"; do
    [ $SECONDS -ge $end ] && fail "service $i never saw all three nodes"
    sleep 0.05
  done
done

# start NODE NAME [DISPATCHERS]: a provider on that node, fed through a pipe
# of its own.  With one dispatcher its lines show the order of arrival.
declare -A feed pid
start() {
  mkfifo "$work/$2.in"
  "$nodes" exec "$name" "$1" env ZU_PT_SOCKET="$work/s$1.sock" ZUPTPROV_DISPATCHERS="${3:-4}" "$prov" "$2" \
    <"$work/$2.in" >>"$work/$2.out" 2>&1 &
  exec {fd}>"$work/$2.in"
  feed[$2]=$fd
  wait_for "$2" "SETUP rc=0"
  pid[$2]=$(sed -n 's/.*SETUP rc=0 pid=//p' "$work/$2.out")
}
say() { local p=$1; shift; echo "$*" >&"${feed[$p]}"; }
# rule NAME ...: gives provider NAME a voting rule and waits until it has it.
rule() {
  local p=$1; shift
  local n; n=$(grep -c "CALL rule" "$work/$p.out" || true)
  say "$p" rule "$@"
  local end=$((SECONDS + 10))
  until [ "$(grep -c "CALL rule" "$work/$p.out" || true)" -gt "$n" ]; do
    [ $SECONDS -ge $end ] && fail "$p took no rule"
    sleep 0.02
  done
}

# --- Joins: formation, continue with a proposal, reject with a message.
start 1 p1 1
say p1 join R 1
say p1 join G 2
wait_for p1 "APPROVED G proto=join phase=1 cur=1/1 chg=1/1"
start 2 p2
rule p2 G join 1 continue value=S1
say p2 join R 1
say p2 join G 2
wait_for p2 "APPROVED G proto=join phase=2 cur=1/1,1/2 chg=1/2 state=S1"
wait_for p1 "NPHASE G proto=join phase=2 cur=1/1 chg=1/2 state=none prop=S1"
absent p1 "NPHASE R"
wait_for p1 "APPROVED R proto=join phase=0 cur=1/1,1/2 chg=1/2"

start 3 p3
rule p1 G join 1 reject msg=not-now
say p3 join R 1
say p3 join G 2
for p in p1 p2 p3; do wait_for $p "REJECTED G proto=join summary=3 phase=1 cur=1/1,1/2 chg=1/3 .*msg=not-now"; done
rule p1 G join '*' approve
rule p2 G join '*' approve
say p3 join G 2
for p in p1 p2 p3; do wait_for $p "APPROVED G proto=join phase=1 cur=1/1,1/2,1/3 chg=1/3 state=S1"; done

# --- State changes: one phase (approvals only), two phases with a counter-proposal.
say p2 change G 1 V1
for p in p1 p2 p3; do wait_for $p "APPROVED G proto=change phase=0 .*state=V1"; done
absent p1 "NPHASE G proto=change"
rule p1 G change 1 continue value=V3
say p3 change G 2 V2
wait_for p2 "NPHASE G proto=change phase=1 .*state=V1 prop=V2"
wait_for p2 "NPHASE G proto=change phase=2 .*state=V1 prop=V3"
for p in p1 p2 p3; do wait_for $p "APPROVED G proto=change phase=2 .*state=V3"; done

# --- A plain group, subscribed before it exists, whose state value a
# provider sets (as the Mirl layer's group says that it is active).
start 1 s1
say s1 subscribe ha.mirl
wait_for s1 "CALL subscribe ha.mirl rc=0"
say p1 join ha.mirl 1
say p1 change ha.mirl 1 hex:00000001
wait_for s1 "SUB ha.mirl type=10 cur=1/1 chg=1/1"
wait_for s1 "SUB ha.mirl type=1 .*state=hex:00000001"

# --- Failure leaves: a killed provider, and a second failure during its leave.
start 2 p4
say p4 join R 1 2
say p4 join G 2 2
for p in p1 p4; do wait_for $p "APPROVED G proto=join .*cur=1/1,1/2,1/3,2/2 chg=2/2"; done
rule p3 G leave 1 approve sleep=2
kill -9 "${pid[p2]}"
wait_for p1 "NPHASE G proto=leave phase=1 cur=1/1,1/2,1/3,2/2 chg=1/2"
[ "$(line p1 'APPROVED R proto=leave')" -lt "$(line p1 'NPHASE G proto=leave')" ] ||
  fail "the one-phase group did not leave first"
start 2 p2b
say p2b join G 2 1
wait_for p2b "DELAYED proto=1 rc=15"
kill -9 "${pid[p4]}"
wait_for p1 "REJECTED G proto=leave summary=.* chg=1/2"
wait_for p1 "NPHASE G proto=leave phase=1 cur=1/1,1/2,1/3,2/2 chg=1/2,2/2"
for p in p1 p3; do wait_for $p "APPROVED G proto=leave phase=1 cur=1/1,1/3 chg=1/2,2/2"; done
for p in p1 p3; do wait_for $p "APPROVED R proto=leave phase=0 cur=1/1,1/3 chg=2/2"; done
# A rejected failure leave runs again until it is approved.
rule p3 G leave '*' reject msg=busy
start 2 p5
say p5 join G 2 5
wait_for p1 "APPROVED G proto=join .*chg=5/2"
kill -9 "${pid[p5]}"
wait_for p1 "REJECTED G proto=leave .*chg=5/2 .*msg=busy"
end=$((SECONDS + 10))
until [ "$(grep -c 'NPHASE G proto=leave .*chg=5/2' "$work/p1.out")" -ge 2 ]; do
  [ $SECONDS -ge $end ] && fail "a rejected failure leave did not run again"
  sleep 0.05
done
rule p3 G leave '*' approve
for p in p1 p3; do wait_for $p "APPROVED G proto=leave phase=1 cur=1/1,1/3 chg=5/2"; done

# --- Four dispatchers: three callbacks block past the heartbeat timeout
# while a fourth group goes on; the node does not fail.
start 3 d3
start 1 d1
for g in X1 X2 X3 Y; do say d3 join $g 2; done
for g in X1 X2 X3 Y; do wait_for d3 "APPROVED $g proto=join phase=1 cur=1/3"; done
for g in X1 X2 X3; do rule d3 $g join 1 approve sleep=3; done
for g in X1 X2 X3; do say d1 join $g 2; done
for g in X1 X2 X3; do wait_for d3 "BLOCKED $g"; done
say d1 join Y 2
wait_for d3 "APPROVED Y proto=join phase=1 cur=1/3,1/1"
tail -n +"$(line d3 BLOCKED)" "$work/d3.out" | grep -q "VOTED X" && fail "a blocked callback was not blocking"
for g in X1 X2 X3; do wait_for d1 "APPROVED $g proto=join phase=1 cur=1/3,1/1" 8; done
grep -q "missed its heartbeats" "$work"/svc*.log && fail "a blocked callback failed its node"
absent p1 "proto=leave .*chg=1/3"

# --- A group's time limit (2 s a phase): a provider that never votes is
# dropped by its service when the time is up, and the join it held ends
# rejected for the time limit instead of waiting for ever.
start 3 t3
start 1 t1
say t3 join T 2 1 2
wait_for t3 "APPROVED T proto=join phase=1 cur=1/3"
rule t3 T join 1 none
say t1 join T 2
wait_for t1 "REJECTED T proto=join" 10
summary=$(sed -n 's/.*REJECTED T proto=join summary=\([0-9]*\).*/\1/p' "$work/t1.out" | head -1)
(( summary & 16 )) || fail "rejection without the time-limit bit: $summary"
wait_for t3 "DISPATCH rc=[1-9]"
grep -q "group T: provider .* did not vote in phase 1 in time" "$work"/svc*.log ||
  fail "the service did not say why"

# --- Adapters and a cut link: node 3 loses its own adapter and its peers;
# each side fails the other's providers; healing dissolves node 3's copies.
start 3 a3
start 1 a1
say a3 subscribe allAdapterMembership
say a1 subscribe allAdapterMembership
addr3=$("$nodes" addr "$name" 3)
for p in a1 a3; do wait_for $p "SUB allAdapterMembership type=8 cur=0/[123],0/[123],0/[123] chg=-"; done
"$nodes" isolate "$name" 3
wait_for a3 "SUB allAdapterMembership type=4 cur=.* chg=0/3 chgaddr=$addr3"
wait_for a1 "SUB allAdapterMembership type=4 cur=0/[12],0/[12] chg=0/3"
wait_for p1 "APPROVED G proto=leave phase=1 cur=1/1 chg=1/3"
wait_for p3 "APPROVED G proto=leave phase=1 cur=1/3 chg=1/1"
"$nodes" rejoin "$name" 3
wait_for a1 "SUB allAdapterMembership type=10 .*chg=0/3"
# Each group keeps the copy with its oldest member: G and R node 1's, Y node 3's.
wait_for p3 "ANNOUNCE G summary=256"
wait_for p3 "ANNOUNCE R summary=256"
wait_for d1 "ANNOUNCE Y summary=256"
absent p1 "ANNOUNCE"
absent d3 "ANNOUNCE Y"
# The surviving copy goes on: a new provider on node 3 joins it.
start 3 p3b
say p3b join G 2 3
for p in p1 p3b; do wait_for $p "APPROVED G proto=join phase=1 cur=1/1,3/3 chg=3/3"; done

# --- The leading (oldest) node's service stopped for longer than the
# timeout: its peers lose it and go on, it comes back as their newest
# member, and no provider of theirs leaves, whichever peer it reaches first.
lead=$(grep -Eo "view: [123] [123] [123]; leader [123]" "$work/svc2.log" | tail -1 | sed 's/.*leader //')
declare -A on_node=([1]=p1 [3]=p3b)
svc=$(pgrep -f -- "^$zupts .*-s $work/s$lead.sock")
full="view: [123] [123] [123]; leader"
views=$(grep -Ec "$full" "$work/svc$lead.log")
kill -STOP "$svc"
sleep 1.5
kill -CONT "$svc"
end=$((SECONDS + 20))
until [ "$(grep -Ec "$full" "$work/svc$lead.log")" -gt "$views" ]; do
  [ $SECONDS -ge $end ] && fail "service $lead did not see all three nodes again"
  sleep 0.05
done
kept=""
for i in 1 3; do [ "$i" = "$lead" ] || kept="$kept ${on_node[$i]}"; done
[ -z "${on_node[$lead]:-}" ] ||
  for p in $kept; do wait_for $p "APPROVED G proto=leave phase=1 .*chg=[0-9]+/$lead" 20; done
joiner=2; [ "$lead" = 2 ] && joiner=1
start $joiner p6
say p6 join G 2 3
wait_for p6 "APPROVED G proto=join phase=1 .*chg=[0-9]+/$joiner"
for p in $kept; do
  n=${p//[^0-9]/}; n=${n:0:1}
  absent $p "proto=leave .*chg=[0-9]+/$n"
  absent $p "ANNOUNCE"
done
grep -Eq "view: ([123] )+$lead; leader [^$lead]" "$work/svc$lead.log" ||
  fail "service $lead came back as the leader: $(grep view "$work/svc$lead.log" | tail -2)"
echo "groupsvc: all checks passed"
