#!/usr/bin/env bash
# Randomized fault runs of token traffic between node namespaces: four
# ctnode daemons, node 1 the token server; per seed, nodes 2-4 take random
# conflicting locks and ranges while random steps either cut one of them
# off the others and give it its link back, or kill it in its stress.  For
# a killed client the test plays the file-system manager on every other
# node (the node failed, block, unblock), then starts the client again, has
# it taken back and runs its stress again.  After the steps every node has
# its link and the invariants are checked: no node ever saw another node
# hold a conflicting lock (the markers of the held locks), every stress run
# ends within its deadline and every revoke worker is idle afterwards.
# The seed alone decides the steps and each node's stress; a failing seed
# is run again with FIRST_SEED set to it and SEEDS 1.
#   tm_fault_run_test.sh CTNODE KARVNODES [FIRST_SEED [SEEDS [STEPS]]]
set -euo pipefail
ctnode=$1
nodes=$2
first=${3:-1} seeds=${4:-1} steps=${5:-6}
name=$("$nodes" name tf $$)
export KARVNODES_DIR=$(mktemp -d /tmp/tm-fault-run.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
prog=$ctnode ready="ctnode ready" n=4 waitsteps=600 logtail=60
. "$(dirname "$0")/nodes_test_lib.sh"
nodes_up
for i in 1 2 3 4; do start $i; done
rounds=400 stress_deadline=300   # seconds a stress run may take

# stress I: node I starts its stress of this seed; one more result is due.
stress() {
  echo "stress $dir/marks $(( seed * 10 + $1 )) $rounds 3" >"$dir/f$1"
  want[$1]=$(( want[$1] + 1 ))
}
# kill_client I: node I dies wherever its stress is.  Its lock markers go
# with it once it is gone.  As the file-system manager does, the test tells
# every other node of the failure and runs the block phase of it on all of
# them, then the unblock phase, which forgets the node's tokens and answers
# its waiting requests.  Then the node starts afresh, the others take it
# back, as the join of a node does, and it runs its stress again.
kill_client() {
  local pid addr=$(( $1 - 1 )) ended=""
  pid=$(pidof_node "$1")
  kill -KILL "$pid"
  for _ in $(seq 100); do
    [ -e "/proc/$pid" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$pid/stat" 2>/dev/null || { ended=1; break; }
    sleep 0.05
  done
  [ -n "$ended" ] || fail "seed $seed: node $1 did not end"
  rm -f "$dir/marks"/*.n$addr
  want[$1]=$(grep -c "^stress " "$dir/log$1" || true)
  local others="" j
  for j in 1 2 3 4; do [ "$j" = "$1" ] || others="$others $j"; done
  for j in $others; do cmd "$j" "fail $addr"; done
  for j in $others; do cmd "$j" "phase 0 $addr"; has "phase 0 rc 0" "seed $seed: block node $1 on node $j"; done
  for j in $others; do cmd "$j" "phase 1 $addr"; has "phase 1 rc 0" "seed $seed: unblock node $1 on node $j"; done
  start "$1"
  for j in $others; do cmd "$j" "recovered $addr"; done
  stress "$1"
}

for seed in $(seq "$first" $(( first + seeds - 1 ))); do
  RANDOM=$seed
  rm -rf "$dir/marks"
  mkdir -p "$dir/marks"
  declare -A want=()
  for i in 2 3 4; do
    want[$i]=$(grep -c "^stress " "$dir/log$i" || true)
    echo "mark stress $seed" >>"$dir/log$i"
    stress "$i"
  done
  log=""
  for s in $(seq 1 "$steps"); do
    i=$(( RANDOM % 3 + 2 ))
    # How long the node stays cut off, and the pause before the next step,
    # are part of the seed's workload.
    if (( RANDOM % 3 == 0 )); then
      log="$log kill $i;"
      kill_client "$i"
    else
      cut=$(( RANDOM % 3 )).$(( RANDOM % 10 ))
      log="$log isolate $i for ${cut}s;"
      "$nodes" isolate "$name" "$i" >/dev/null
      sleep "$cut"
      "$nodes" rejoin "$name" "$i" >/dev/null
    fi
    sleep 0.$(( RANDOM % 10 ))
  done
  echo "seed $seed:$log"
  for i in 2 3 4; do
    done_=""
    for _ in $(seq $(( stress_deadline * 10 ))); do
      [ "$(grep -c "^stress " "$dir/log$i")" -ge "${want[$i]}" ] && { done_=1; break; }
      sleep 0.1
    done
    [ -n "$done_" ] || fail "seed $seed: the stress on node $i did not end after:$log"
    result=$(grep "^stress " "$dir/log$i" | tail -1)
    echo "  node $i: $result"
    [[ $result == *" conflicts 0" ]] || fail "seed $seed: node $i saw conflicting holders ($result) after:$log"
  done
  for i in 2 3 4; do
    ok=""
    for _ in $(seq 100); do
      cmd "$i" "workers"
      grep -q "pending 0 ranges" "$dir/out" && { ok=1; break; }
      sleep 0.1
    done
    [ -n "$ok" ] || fail "seed $seed: node $i keeps revoke work: $(cat "$dir/out")"
  done
done
for i in 1 2 3 4; do echo quit >"$dir/f$i"; done
echo "token fault run: seeds $first-$(( first + seeds - 1 )) passed"
