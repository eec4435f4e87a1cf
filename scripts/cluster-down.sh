#!/usr/bin/env bash
# Stops a cluster made by scripts/cluster-up.sh, every node of it: unmounts
# the node's karv file systems, stops the daemons one at a time, the last node
# first, each with SIGTERM (its orderly shutdown), then the hosts and the
# group services, and removes the nodes.  The file disks in /srv/karv-NAME
# stay, for the next cluster-up.sh NAME.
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
# A daemon of node I that still runs: its pid recorded after the last exit
# code (a daemon started again by hand, as the README's tour does, writes no
# exit code of its own).
running="pid=\$(cat $gen/karvd.pid 2>/dev/null) &&
  { [ ! -s $gen/karvd.rc ] || [ $gen/karvd.pid -nt $gen/karvd.rc ]; } && kill -0 \$pid 2>/dev/null"

# Every karv mount of every node ends first, so that no daemon stops under a
# mount; one that is busy is ended at once.
for i in $(seq 1 "$n"); do
  on "$i" "awk '\$3 == \"fuse.karv\" { print \$2 }' /proc/mounts | while read -r m; do
      umount \"\$m\" 2>/dev/null || umount -f \"\$m\" || echo \"node $i: \$m stays mounted\"
    done; true" || true
done

# With group services, a daemon that sees the others leave keeps its quorum
# only when the quorum is one node: set so, the daemons leave one at a time
# and each of them ends its orderly shutdown with 0.
if on 1 "grep -q '^clustertype lc' /var/karv/etc/karv.cfg 2>/dev/null"; then
  for i in $(seq 1 "$n"); do
    on "$i" "$running" || continue
    on "$i" "karvadm quorum 1 >/dev/null 2>&1" || echo "node $i: the quorum stays as it was"
    break
  done
fi
for i in $(seq "$n" -1 1); do
  on "$i" "[ -e $gen/karvd.pid ] || exit 0
    if $running; then kill -TERM \$pid; fi
    for k in \$(seq 900); do $running || break; sleep 0.1; done
    for k in \$(seq 10); do [ $gen/karvd.rc -nt $gen/karvd.pid ] && break; sleep 0.1; done
    if [ $gen/karvd.rc -nt $gen/karvd.pid ]; then
      echo \"node $i: karvd exit code \$(cat $gen/karvd.rc)\"
    else
      echo \"node $i: karvd ended\"
    fi
    tail -2 $gen/karvd.err" || true
done
for i in $(seq 1 "$n"); do
  on "$i" "for p in karvhost zupts; do
      pid=\$(cat $gen/\$p.pid 2>/dev/null) && kill -TERM \$pid 2>/dev/null; done; true" || true
done
"$nodes" down "$name"
echo "cluster $name: stopped"
