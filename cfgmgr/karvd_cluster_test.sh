#!/usr/bin/env bash
# Three daemons in node namespaces with a configured primary configuration
# manager (no group services): each becomes ready with the primary as its
# configuration manager.
#   karvd_cluster_test.sh KARVNODES KARVHOST KARVD [CHECKS]
# CHECKS, when given, is a script sourced once the daemons are ready (it may
# use `on` and `fail`); its lines "# cfg: LINE" go into every karv.cfg.
set -euo pipefail
nodes=$1 host=$2 karvd=$3 checks=${4:-}
EXTRA_CFG=
[ -n "$checks" ] && EXTRA_CFG=$(sed -n 's/^# cfg: //p' "$checks")
name=$("$nodes" name kc $$)
export KARVNODES_DIR=$(mktemp -d /tmp/karvd-cluster.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
on() { "$nodes" exec "$name" "$1" bash -c "$2"; }
fail() {
  echo "FAIL: $*" >&2
  for i in 1 2 3; do on "$i" 'cat /tmp/d.out /tmp/d.err /tmp/host.log 2>/dev/null' >&2 || true; done
  exit 1
}
cleanup() {
  for i in 1 2 3; do on "$i" '[ -s /tmp/d.pid ] && kill -TERM $(cat /tmp/d.pid)' 2>/dev/null || true; done
  sleep 1
  "$nodes" down "$name" >/dev/null 2>&1 || true
  rm -rf "$KARVNODES_DIR"
}
trap cleanup EXIT

"$nodes" up "$name" 3 >/dev/null
for i in 1 2 3; do eval "a$i=$("$nodes" addr "$name" "$i")"; done
# Each node gets a /tmp of its own; the source and build trees stay visible.
top=$(cd "$(dirname "$0")/.." && pwd)
for i in 1 2 3; do
  "$nodes" privtmp "$name" "$i" "$top" "$(dirname "$host")/../.."
  on "$i" "mkdir -p /var/karv/etc /var/karv/gen
printf '%s\n%s\n%s\n' $a1 $a2 $a3 > /var/karv/etc/cluster.nodes
cat > /var/karv/etc/karv.cfg <<CFG
clustertype lc
multinode yes
nodelist /var/karv/etc/cluster.nodes
vrcprimary $a1
mmapkprocs 0
dmapienable no
pagepool 4M
$EXTRA_CFG
CFG
for s in zeltready karvup.scr karvdown.scr; do printf '#!/bin/sh\nexit 0\n' > /var/karv/etc/\$s; chmod 755 /var/karv/etc/\$s; done
setsid -f $host --device /dev/qd0 >/tmp/host.log 2>&1
for k in \$(seq 100); do [ -S /dev/qd0 ] && exit 0; sleep 0.1; done; exit 1" || fail "host $i did not come up"
done
for i in 1 2 3; do
  on "$i" "setsid -f sh -c 'echo \$\$ > /tmp/d.pid; exec $karvd -d /var/karv/etc' >/tmp/d.out 2>/tmp/d.err"
done
for i in 1 2 3; do
  on "$i" "for k in \$(seq 300); do grep -q 'karvd ready' /tmp/d.out 2>/dev/null && exit 0; sleep 0.1; done; exit 1" ||
    fail "node $i: no 'karvd ready'"
done
[ -n "$checks" ] && . "$checks"
for i in 1 2 3; do echo "== node $i"; on "$i" "cat /tmp/d.out /tmp/d.err"; done
echo "karvd cluster test passed"
