#!/usr/bin/env bash
# Randomized fault runs over three daemons of cluster type LC, each with its
# host and group service in node namespaces.  Per seed the daemons start
# afresh, then STEPS random steps follow, each one of: kill a running daemon
# (SIGKILL), restart a stopped one, cut a node off the others, give a cut
# node its link back, or command traffic (the console's cluster dump on a
# random running node).  After the steps every node gets its link back and
# every stopped daemon is started, and the invariants are checked: every
# daemon is ready again and all of them agree on the members (each node up
# in every daemon's node table) and on one configuration manager; no console
# call, during the steps or after, outlasts its deadline.
# The seed alone decides the steps, so a failing seed is run again with
# FIRST_SEED set to it and SEEDS 1.
#   karvd_fault_run_test.sh KARVNODES KARVHOST KARVD ZUPTS KARVADM SOURCE_DIR [FIRST_SEED [SEEDS [STEPS]]]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4")
adm=$(realpath "$5") src=$(realpath "$6")
first=${7:-1} seeds=${8:-1} steps=${9:-8}
name=$("$nodes" name kf $$)
. "$src/quintal/karvd_test_lib.sh"
n=3
# A connection broken by a partition keeps its peer out for up to its
# failure timeout (300 seconds for a reset or timed-out one), so the
# healing after a seed may take that long, and no longer.  A console call
# waits for its daemon's call-back eleven times 30 seconds before it gives
# up by itself (a daemon that is starting, or that ends before it answers,
# never calls back); only a call that outlasts that has hung.
call_deadline=360   # seconds a console call may take
heal_deadline=420   # seconds until every daemon agrees again
karvd_nodes_up $n

# On a failure: what each node's daemon and host printed, and whether they run.
report() {
  for i in $(seq 1 $n); do
    echo "== node $i: daemon $(running "$i" && echo running || echo stopped)"
    on "$i" 'for f in /tmp/d.out /tmp/d.err /tmp/host.log /tmp/zupts.log; do echo "-- $f"; tail -25 $f; done' || true
  done >&2
}
running() { on "$1" '[ -s /tmp/d.pid ] && pgrep -P $(cat /tmp/d.pid) karvd >/dev/null'; }
# Kills node I's daemon; one that has ended by itself meanwhile (a lost
# quorum ends it) is no error.
kill_daemon() { local p; if p=$(dpid "$1"); then kill -KILL "$p" 2>/dev/null || true; fi; }
stop_all() {
  for i in $(seq 1 $n); do
    kill_daemon "$i"
    on "$i" 'for k in $(seq 100); do [ -s /tmp/d.pid ] && pgrep -P $(cat /tmp/d.pid) karvd >/dev/null || exit 0; sleep 0.1; done; exit 1' ||
      fail "node $i: the daemon did not end"
    on "$i" ': > /tmp/d.out; : > /tmp/d.err; rm -f /tmp/d.pid /tmp/d.rc'
  done
}
# The console's cluster dump on node I, within the deadline; a call that
# outlasts it is a hang.
dump() {
  local rc=0
  out=$(on "$1" "timeout $call_deadline $adm dump cfgmgr 2>&1") || rc=$?
  [ $rc != 124 ] || { report; fail "seed $seed: the console call on node $1 hung"; }
  return $rc
}
# "address status" of every node in node I's table, and its manager.
view() {
  dump "$1" || return 1
  awk '$5 ~ /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/ {
         for (f = 6; f <= NF; f++) if ($f ~ /^(unk|down|up|failed|start)$/) { print $5, $f; break } }
       /^Cluster configuration manager is/ { print "manager", $5 }' <<<"$out"
}
agreed() {
  local first_view="" v i
  for i in $(seq 1 $n); do
    v=$(view "$i") || return 1
    [ "$(grep -c ' up$' <<<"$v")" = $n ] || return 1
    grep -q '^manager ' <<<"$v" || return 1
    [ -z "$first_view" ] && first_view=$v
    [ "$v" = "$first_view" ] || return 1
  done
}

for seed in $(seq "$first" $(( first + seeds - 1 ))); do
  RANDOM=$seed
  log=""
  stop_all
  for i in $(seq 1 $n); do "$nodes" rejoin "$name" "$i" >/dev/null; start "$i"; done
  for i in $(seq 1 $n); do
    wait_on "$i" "grep -q 'karvd ready' /tmp/d.out" 60 || fail "seed $seed: node $i not ready at the start"
  done
  declare -A cut=()
  for s in $(seq 1 "$steps"); do
    i=$(( RANDOM % n + 1 ))
    case $(( RANDOM % 5 )) in
      0) step="kill $i"; kill_daemon "$i" ;;
      1) step="start $i"; running "$i" || start "$i" ;;
      2) step="isolate $i"; "$nodes" isolate "$name" "$i" >/dev/null; cut[$i]=1 ;;
      3) step="rejoin $i"; "$nodes" rejoin "$name" "$i" >/dev/null; unset "cut[$i]" ;;
      4) step="dump $i"; if running "$i"; then dump "$i" || true; fi ;;
    esac
    log="$log $step"
    # The pause lets each fault take effect before the next; its length is
    # part of the seed's workload.
    sleep $(( RANDOM % 3 )).$(( RANDOM % 10 ))
  done
  echo "seed $seed:$log"
  for i in $(seq 1 $n); do "$nodes" rejoin "$name" "$i" >/dev/null; done
  # A daemon that lost quorum while cut off ends by itself; every stopped
  # one starts again, until all agree or the deadline passes.
  ok=""
  end=$(( $(date +%s) + heal_deadline ))
  while [ "$(date +%s)" -lt $end ]; do
    for i in $(seq 1 $n); do running "$i" || start "$i"; done
    if agreed; then ok=1; break; fi
    sleep 2
  done
  [ -n "$ok" ] || { report; for i in $(seq 1 $n); do echo "== node $i view"; view "$i" || true; done; fail "seed $seed: no agreement after:$log"; }
done
echo "karvd fault run: seeds $first-$(( first + seeds - 1 )) passed"
