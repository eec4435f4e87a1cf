#!/usr/bin/env bash
# Three daemons in node namespaces with disk leases of 4 seconds: when the
# configuration manager's daemon is stopped, its host's dead-man switch ends
# it, while the other nodes, whose renewals go unanswered, drop their leases
# in time and live on.
#   karvd_lease_test.sh KARVNODES KARVHOST KARVD
set -euo pipefail
nodes=$1 host=$2 karvd=$3
name=kl$(( $$ % 100000 ))
export KARVNODES_DIR=$(mktemp -d /tmp/karvd-lease.XXXXXX)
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
for i in 1 2 3; do
  on "$i" "mount -t tmpfs karvtmp /tmp && mkdir -p /var/karv/etc /var/karv/gen
printf '%s\n%s\n%s\n' $a1 $a2 $a3 > /var/karv/etc/cluster.nodes
cat > /var/karv/etc/karv.cfg <<CFG
clustertype lc
multinode yes
nodelist /var/karv/etc/cluster.nodes
vrcprimary $a1
mmapkprocs 0
dmapienable no
pagepool 4M
usedisklease yes
leaseduration 4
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
alive() { on "$1" 'kill -0 $(cat /tmp/d.pid) 2>/dev/null'; }
sleep 6   # several renewals of a second each
for i in 1 2 3; do alive "$i" || fail "node $i died while its leases were granted"; done
on 1 'kill -STOP $(cat /tmp/d.pid)'
for k in $(seq 150); do alive 1 || break; sleep 0.1; done
alive 1 && fail "the stopped manager's dead-man switch did not end it"
sleep 3
for i in 2 3; do alive "$i" || fail "node $i died after its manager stopped"; done
for i in 1 2 3; do echo "== node $i"; on "$i" "cat /tmp/d.out /tmp/d.err /tmp/host.log"; done
echo "karvd lease test passed"
