#!/usr/bin/env bash
# Stops a cluster made by scripts/cluster-up.sh, every node of it: SIGTERM to
# karvd (its orderly shutdown), then to the host and the group service, then
# removes the nodes.
#   scripts/cluster-down.sh [NAME]     (default NAME: karv1; as root)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
name=${1:-karv1}
nodes=$top/platform/nodes/karvnodes
gen=/var/karv/gen
[ "$(id -u)" = 0 ] || { echo "cluster-down: must run as root" >&2; exit 1; }
n=$("$nodes" list | awk -v c="$name" '$1 == c { print $2 }')
[ -n "$n" ] || { echo "cluster-down: no cluster $name" >&2; exit 1; }
on() { "$nodes" exec "$name" "$1" bash -c "$2"; }

# The daemons stop together: a daemon that stays while the others leave
# would only see them fail.
for i in $(seq 1 "$n"); do
  on "$i" "pid=\$(cat $gen/karvd.pid 2>/dev/null) && [ ! -s $gen/karvd.rc ] && kill -TERM \$pid 2>/dev/null; true" || true
done
for i in $(seq 1 "$n"); do
  on "$i" "[ -e $gen/karvd.pid ] || exit 0
    for k in \$(seq 900); do [ -s $gen/karvd.rc ] && break; sleep 0.1; done
    echo \"node $i: karvd exit code \$(cat $gen/karvd.rc 2>/dev/null || echo unknown)\"
    tail -2 $gen/karvd.err" || true
done
for i in $(seq 1 "$n"); do
  on "$i" "for p in karvhost zupts; do
      pid=\$(cat $gen/\$p.pid 2>/dev/null) && kill -TERM \$pid 2>/dev/null; done; true" || true
done
"$nodes" down "$name"
echo "cluster $name: stopped"
