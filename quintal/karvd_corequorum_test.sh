#!/usr/bin/env bash
# Core-quorum mode with real daemons in node namespaces: nodes 1-5 are the
# quorum nodes (each with its group service), node 6 is not and joins the
# daemon group through the leader.  A killed non-quorum daemon is failed by
# the leader's broken-connection handler and recovered by the leave
# protocol's phases; it joins again after its restart.  A killed quorum node
# is reported by the core group; a killed leader is followed by the next
# quorum node, which takes the group over; with only two quorum nodes left
# the group has lost quorum and every daemon ends (exit 116), the
# non-quorum one through the quorum-lost message.
#   karvd_corequorum_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
name=kc$(( $$ % 100000 ))
export KARVNODES_DIR=$(mktemp -d /tmp/karvd-core.XXXXXX)
on() { "$nodes" exec "$name" "$1" bash -c "$2"; }
fail() {
  echo "FAIL: $*" >&2
  for i in 1 2 3 4 5 6; do echo "== node $i" >&2; on "$i" 'tail -40 /tmp/d.out /tmp/d.err /tmp/d.rc /tmp/host.log 2>/dev/null' >&2 || true; done
  exit 1
}
cleanup() {
  for i in 1 2 3 4 5 6; do on "$i" '[ -s /tmp/d.pid ] && kill -TERM $(cat /tmp/d.pid)' 2>/dev/null || true; done
  sleep 1
  "$nodes" down "$name" >/dev/null 2>&1 || true
  rm -rf "$KARVNODES_DIR"
}
trap cleanup EXIT
wait_on() {
  on "$1" "for k in \$(seq $(( ${3:-30} * 10 ))); do $2 && exit 0; sleep 0.1; done; exit 1"
}

"$nodes" up "$name" 6 >/dev/null
desc="# type lc"
for i in 1 2 3 4 5 6; do
  eval "a$i=$("$nodes" addr "$name" "$i")"
  desc="$desc"$'\n'"$i $("$nodes" addr "$name" "$i") $name-n$i"
done
for i in 1 2 3 4 5 6; do
  "$nodes" privtmp "$name" "$i" "$src" "$(dirname "$host")/../.." "$(dirname "$zupts")" "$(dirname "$karvd")"
  service=""
  [ "$i" -le 5 ] && service="setsid -f $zupts -b 100 -t 800 >/tmp/zupts.log 2>&1"
  on "$i" "mkdir -p /var/karv/etc /var/karv/gen /var/karv/tmp /tmp/usr &&
mount -t tmpfs karvusr /tmp/usr &&
for d in /usr/*; do b=\${d##*/}; if [ -d \$d ] && [ ! -L \$d ]; then mkdir /tmp/usr/\$b && mount --bind \$d /tmp/usr/\$b; else cp -a \$d /tmp/usr/; fi; done &&
mkdir -p /tmp/usr/ovk/karv && '$src/platform/admin/karvadmin-install' /tmp/usr/ovk/karv &&
mount --rbind /tmp/usr /usr &&
printf '%s\n' '$desc' > /var/karv/etc/zupts.nodes &&
printf '%s quorum\n%s quorum\n%s quorum\n%s quorum\n%s quorum\n%s\n' $a1 $a2 $a3 $a4 $a5 $a6 > /var/karv/etc/cluster.nodes &&
cat > /var/karv/etc/karv.cfg <<CFG
clustertype lc
multinode yes
nodelist /var/karv/etc/cluster.nodes
mmapkprocs 0
dmapienable no
pagepool 4M
usedisklease yes
leaseduration 4
CFG
for s in zeltready karvup.scr karvdown.scr; do printf '#!/bin/sh\nexit 0\n' > /var/karv/etc/\$s; chmod 755 /var/karv/etc/\$s; done
$service
setsid -f $host --device /dev/qd0 >/tmp/host.log 2>&1
for k in \$(seq 100); do [ -S /dev/qd0 ] && { [ $i -gt 5 ] || [ -S /var/karv/zupts.sock ]; } && exit 0; sleep 0.1; done; exit 1" ||
    fail "host or group service $i did not come up"
done
start() {
  on "$1" "rm -f /tmp/d.rc; setsid -f sh -c 'echo \$\$ > /tmp/d.pid; $karvd -d /var/karv/etc; echo \$? > /tmp/d.rc' >>/tmp/d.out 2>>/tmp/d.err"
}
dpid() { on "$1" 'pgrep -P $(cat /tmp/d.pid) karvd || pgrep -x karvd'; }

start 1
wait_on 1 "grep -q 'Cluster type: .LC.' /tmp/d.err" || fail "node 1: no cluster type"
sleep 2
for i in 2 3 4 5 6; do start "$i"; done
for i in 1 2 3 4 5 6; do
  wait_on "$i" "grep -q 'karvd ready' /tmp/d.out" 90 || fail "node $i: no 'karvd ready'"
done

# The non-quorum daemon dies: the leader fails it, every member runs the
# leave protocol's recovery.
kill -KILL "$(dpid 6)"
for i in 1 2 3 4 5; do
  wait_on "$i" "grep -q 'Recovering nodes: $name-n6' /tmp/d.err" 60 || fail "node $i: no recovery of node 6"
  wait_on "$i" "grep -q 'Recovered 1 nodes.' /tmp/d.out" 60 || fail "node $i: recovery did not end"
done
start 6
wait_on 6 "[ \$(grep -c 'karvd ready' /tmp/d.out) -ge 2 ]" 90 || fail "node 6: not ready again"

# A quorum node dies: the core group reports it, the leader drives recovery.
kill -KILL "$(dpid 5)"
for i in 1 2 3 4 6; do
  wait_on "$i" "grep -q 'Recovering nodes: $name-n5' /tmp/d.err" 60 || fail "node $i: no recovery of node 5"
done
# The leader dies: node 2 takes the group over and recovers node 1.
kill -KILL "$(dpid 1)"
for i in 2 3 4 6; do
  wait_on "$i" "grep -q 'Recovering nodes: $name-n1' /tmp/d.err" 60 || fail "node $i: no recovery of node 1"
done
# Node 6 lost its configuration manager: it searches the group again (done
# once the new manager renews its lease) and lives on past twice the lease
# time.
sleep 10
for i in 2 3 4 6; do on "$i" 'kill -0 $(cat /tmp/d.pid)' || fail "node $i died after the takeover"; done
# Two of five quorum nodes are no quorum.
kill -KILL "$(dpid 3)"
for i in 2 4 6; do
  wait_on "$i" "grep -q 'Lost quorum. Shutting down the daemon' /tmp/d.out /tmp/d.err" 60 || fail "node $i: quorum not lost"
  wait_on "$i" "[ -s /tmp/d.rc ]" 60 || fail "node $i did not end"
  [ "$(on "$i" 'cat /tmp/d.rc')" = 116 ] || fail "node $i ended with $(on "$i" 'cat /tmp/d.rc')"
done
echo "karvd core-quorum test passed"
