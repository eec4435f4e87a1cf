#!/usr/bin/env bash
# Stops a one-node cluster made by scripts/cluster-up.sh: SIGTERM to karvd
# (its orderly shutdown), then the host, then the node itself.
#   scripts/cluster-down.sh [NAME]     (default NAME: karv1; as root)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
name=${1:-karv1}
nodes=$top/platform/nodes/karvnodes
[ "$(id -u)" = 0 ] || { echo "cluster-down: must run as root" >&2; exit 1; }
on() { "$nodes" exec "$name" 1 bash -c "$1"; }

on "pid=\$(cat /var/karv/gen/karvd.pid 2>/dev/null) || exit 0
    kill -TERM \$pid 2>/dev/null || exit 0
    for i in \$(seq 900); do [ -s /var/karv/gen/karvd.rc ] && break; sleep 0.1; done
    echo \"karvd exit code: \$(cat /var/karv/gen/karvd.rc 2>/dev/null || echo unknown)\"
    tail -2 /var/karv/gen/karvd.err" || true
on "pid=\$(cat /var/karv/gen/karvhost.pid 2>/dev/null) && kill -TERM \$pid 2>/dev/null; true" || true
"$nodes" down "$name"
echo "cluster $name: stopped"
