#!/usr/bin/env bash
# How soon freed space can be written again: a file system is filled from
# node 1, the filler is removed on node 1 (one node) or on node 2 (across
# nodes), and node 1 writes 1 MiB until a write succeeds.  Prints the time
# from the end of the remove to the first good write, beside the same on a
# tmpfs of the same size in node 1 (the reference), measured in this run.
#   usage: free-reuse-bench.sh CLUSTER [MOUNT] [ROUNDS]
# CLUSTER is a running cluster of at least two nodes on which MOUNT
# (default /mnt/fs1) is mounted on nodes 1 and 2.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 CLUSTER [MOUNT] [ROUNDS]" >&2
  exit 2
fi
cluster=$1
mnt=${2:-/mnt/fs1}
rounds=${3:-3}
nodes="$(dirname "$0")/../platform/nodes/karvnodes"
on() { "$nodes" exec "$cluster" "$@"; }

# One round on directory dir: fill from node 1, remove on node rmNode, then
# the seconds until node 1 writes 1 MiB again.
round() {
  local dir=$1 rmNode=$2
  on 1 bash -c "dd if=/dev/zero of=$dir/fill bs=1M count=100000 2>/dev/null; sync -f $dir/. 2>/dev/null || true" || true
  on "$rmNode" rm -f "$dir/fill"
  on 1 bash -c "
    start=\$(date +%s.%N)
    for i in \$(seq 1 20000); do
      if dd if=/dev/zero of=$dir/probe bs=1M count=1 conv=fsync 2>/dev/null; then break; fi
    done
    end=\$(date +%s.%N)
    rm -f $dir/probe
    echo \"\$end - \$start\" | bc"
}

best() { sort -g | head -1; }

size_kb=$(on 1 df -k --output=size "$mnt" | tail -1 | tr -d ' ')
ref=/tmp/free-reuse-ref.$$
on 1 bash -c "mkdir -p $ref && mount -t tmpfs -o size=${size_kb}k tmpfs $ref"
trap 'on 1 bash -c "umount $ref; rmdir $ref" || true' EXIT

local1=$(for r in $(seq "$rounds"); do round "$mnt" 1; done | best)
across=$(for r in $(seq "$rounds"); do round "$mnt" 2; done | best)
tmpfs=$(for r in $(seq "$rounds"); do round "$ref" 1; done | best)
printf 'free reusable after remove, best of %d rounds (%s KiB file system):\n' "$rounds" "$size_kb"
printf '  one node:     %8.4f s\n' "$local1"
printf '  across nodes: %8.4f s\n' "$across"
printf '  reference tmpfs on node 1 (same size): %8.4f s\n' "$tmpfs"
