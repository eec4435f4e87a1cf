#!/usr/bin/env bash
# Rounds of two workers' locked writes, truncates and reads of one file,
# each checked against a model of what both wrote (sharing_cases.py fsx):
# node 1 and node 2 of a cluster that scripts/cluster-up.sh started, or with
# --local two processes of node 1 (a tmpfs or ext4 to compare with).  Each
# round uses a new file in a folder of its own under DIR, with the round's
# number as its seed; every failed round is printed, then the count.
#   scripts/fsx-rounds.sh [--local] NAME ROUNDS [OPS] [DIR]
# OPS per worker and round (default 40), DIR default /mnt/fs1; as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
local_run=0
[ "${1:-}" = --local ] && { local_run=1; shift; }
[ $# -ge 2 ] || { echo "usage: fsx-rounds.sh [--local] NAME ROUNDS [OPS] [DIR]" >&2; exit 2; }
name=$1 rounds=$2 ops=${3:-40} dir=${4:-/mnt/fs1}
[[ $rounds =~ ^[0-9]+$ && $ops =~ ^[0-9]+$ ]] || { echo "fsx-rounds: ROUNDS and OPS are numbers" >&2; exit 2; }
nodes=$top/platform/nodes/karvnodes
cases="/usr/bin/python3 $top/platform/host/sharing_cases.py"
on() { "$nodes" exec "$name" "$1" bash -c "$2"; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=0
for r in $(seq 1 "$rounds"); do
  d=$dir/fsxr.$$.$r
  on 1 "mkdir -p $d" || { echo "fsx-rounds: cannot make $d" >&2; exit 1; }
  pids=()
  for w in 1 2; do
    where=$w
    [ $local_run = 1 ] && where=1
    on "$where" "$cases fsx $d $w $ops $r" > "$out/$w" 2>&1 &
    pids+=($!)
  done
  bad=""
  for w in 1 2; do
    if ! wait "${pids[$((w - 1))]}" || ! grep -q '^ok ' "$out/$w"; then
      bad+=" worker $w: $(tail -2 "$out/$w" | tr '\n' ' ')"
    fi
  done
  on 1 "rm -rf $d" || true
  if [ -n "$bad" ]; then
    failed=$((failed + 1))
    echo "round $r failed:$bad"
  fi
done
echo "fsx rounds: $rounds, failed: $failed ($ops operations per worker, $([ $local_run = 1 ] && echo "two processes of node 1" || echo "nodes 1 and 2") in $dir)"
[ $failed = 0 ]
