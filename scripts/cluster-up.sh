#!/usr/bin/env bash
# Starts a one-node karv cluster on this machine and leaves it running: builds
# if needed, makes the node (its own namespaces, /dev/qd0 and /var/karv, see
# platform/nodes/karvnodes), starts the host and the daemon karvd in a session
# of its own, and waits for "karvd ready".
#   scripts/cluster-up.sh [NAME]       (default NAME: karv1; as root)
# The daemon's output is in the node's /var/karv/gen/karvd.out and .err;
# scripts/cluster-down.sh NAME stops it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$top/build}
name=${1:-karv1}
nodes=$top/platform/nodes/karvnodes
[ "$(id -u)" = 0 ] || { echo "cluster-up: must run as root" >&2; exit 1; }

"$top/scripts/build.sh" >/dev/null
host=$build/platform/host/karvhost
karvd=$build/karvd/karvd
"$nodes" up "$name" 1 >/dev/null
on() { "$nodes" exec "$name" 1 bash -c "$1"; }

on "mkdir -p /var/karv/etc /var/karv/gen
    [ -e /var/karv/etc/karv.cfg ] || cat > /var/karv/etc/karv.cfg <<'CFG'
# A one-node cluster: no membership protocol, no token manager.
clustertype single
multinode no
mmapkprocs 0
dmapienable no
pagepool 16M
CFG"
on "setsid -f sh -c 'echo \$\$ > /var/karv/gen/karvhost.pid; exec $host --device /dev/qd0' >/var/karv/gen/karvhost.log 2>&1
    for i in \$(seq 100); do [ -S /dev/qd0 ] && exit 0; sleep 0.1; done
    echo 'cluster-up: the host did not come up' >&2; exit 1"
on "rm -f /var/karv/gen/karvd.rc
    setsid -f bash -c 'setsid sh -c \"echo \\\$\\\$ > /var/karv/gen/karvd.pid; exec $karvd -d /var/karv/etc\" >/var/karv/gen/karvd.out 2>/var/karv/gen/karvd.err; echo \$? > /var/karv/gen/karvd.rc' </dev/null >/dev/null 2>&1
    for i in \$(seq 600); do
      grep -q 'karvd ready' /var/karv/gen/karvd.out 2>/dev/null && exit 0
      [ -s /var/karv/gen/karvd.rc ] && break
      sleep 0.1
    done
    echo \"cluster-up: karvd did not become ready (exit \$(cat /var/karv/gen/karvd.rc 2>/dev/null))\" >&2
    cat /var/karv/gen/karvd.err >&2; exit 1"
echo "cluster $name: karvd ready (pid $(on 'cat /var/karv/gen/karvd.pid'))"
echo "run commands on the node with: $nodes exec $name 1 CMD"
