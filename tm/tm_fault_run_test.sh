#!/usr/bin/env bash
# Randomized fault runs of token traffic between node namespaces: four
# ctnode daemons, node 1 the token server; per seed, nodes 2-4 take random
# conflicting locks and ranges while random steps cut one of them off the
# others and give it its link back.  After the steps every node has its
# link and the invariants are checked: no node ever saw another node hold a
# conflicting lock (the markers of the held locks), every stress run ends
# within its deadline and every revoke worker is idle afterwards.
# The seed alone decides the steps and each node's stress; a failing seed
# is run again with FIRST_SEED set to it and SEEDS 1.
#   tm_fault_run_test.sh CTNODE KARVNODES [FIRST_SEED [SEEDS [STEPS]]]
set -euo pipefail
ctnode=$1
nodes=$2
first=${3:-1} seeds=${4:-1} steps=${5:-6}
name=tf$(( $$ % 100000 ))
export KARVNODES_DIR=$(mktemp -d /tmp/tm-fault-run.XXXXXX)
prog=$ctnode ready="ctnode ready" n=4 waitsteps=600 logtail=60
. "$(dirname "$0")/nodes_test_lib.sh"
nodes_up
for i in 1 2 3 4; do start $i; done
rounds=400 stress_deadline=300   # seconds a stress run may take

for seed in $(seq "$first" $(( first + seeds - 1 ))); do
  RANDOM=$seed
  rm -rf "$dir/marks"
  mkdir -p "$dir/marks"
  declare -A before=()
  for i in 2 3 4; do
    before[$i]=$(grep -c "^stress " "$dir/log$i" || true)
    echo "mark stress $seed" >>"$dir/log$i"
    echo "stress $dir/marks $(( seed * 10 + i )) $rounds 3" >"$dir/f$i"
  done
  log=""
  for s in $(seq 1 "$steps"); do
    i=$(( RANDOM % 3 + 2 ))
    # How long the node stays cut off, and the pause before the next step,
    # are part of the seed's workload.
    cut=$(( RANDOM % 3 )).$(( RANDOM % 10 ))
    log="$log isolate $i for ${cut}s;"
    "$nodes" isolate "$name" "$i" >/dev/null
    sleep "$cut"
    "$nodes" rejoin "$name" "$i" >/dev/null
    sleep 0.$(( RANDOM % 10 ))
  done
  echo "seed $seed:$log"
  for i in 2 3 4; do
    done_=""
    for _ in $(seq $(( stress_deadline * 10 ))); do
      [ "$(grep -c "^stress " "$dir/log$i")" -gt "${before[$i]}" ] && { done_=1; break; }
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
