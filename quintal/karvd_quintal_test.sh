#!/usr/bin/env bash
# Three daemons of cluster type LC without a configured primary, in node
# namespaces, each with its host and its group service: membership makes
# them ready with the first joined node as configuration manager; a killed
# daemon is recovered by the others and joins again after its restart; two
# killed leave the last one without quorum (exit 116).
#   karvd_quintal_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
name=kq$(( $$ % 100000 ))
export KARVNODES_DIR=$(mktemp -d /tmp/karvd-quintal.XXXXXX)
on() { "$nodes" exec "$name" "$1" bash -c "$2"; }
fail() {
  echo "FAIL: $*" >&2
  for i in 1 2 3; do echo "== node $i" >&2; on "$i" 'tail -40 /tmp/d.out /tmp/d.err /tmp/d.rc /tmp/zupts.log /tmp/host.log 2>/dev/null' >&2 || true; done
  exit 1
}
cleanup() {
  for i in 1 2 3; do on "$i" '[ -s /tmp/d.pid ] && kill -TERM $(cat /tmp/d.pid)' 2>/dev/null || true; done
  sleep 1
  "$nodes" down "$name" >/dev/null 2>&1 || true
  rm -rf "$KARVNODES_DIR"
}
trap cleanup EXIT
# wait_on I COMMAND [SECONDS]: until COMMAND succeeds on node I.
wait_on() {
  on "$1" "for k in \$(seq $(( ${3:-30} * 10 ))); do $2 && exit 0; sleep 0.1; done; exit 1"
}

"$nodes" up "$name" 3 >/dev/null
desc="# type lc"
for i in 1 2 3; do
  eval "a$i=$("$nodes" addr "$name" "$i")"
  desc="$desc"$'\n'"$i $("$nodes" addr "$name" "$i") $name-n$i"
done
for i in 1 2 3; do
  # The installation directory /usr/ovk/karv exists only in the node's own
  # view of /usr: a tmpfs with the real subdirectories bound back.
  # Its /tmp is its own too; the source and build trees stay visible there.
  "$nodes" privtmp "$name" "$i" "$src" "$(dirname "$host")/../.." "$(dirname "$zupts")" "$(dirname "$karvd")"
  on "$i" "mkdir -p /var/karv/etc /var/karv/gen /var/karv/tmp /tmp/usr &&
mount -t tmpfs karvusr /tmp/usr &&
for d in /usr/*; do b=\${d##*/}; if [ -d \$d ] && [ ! -L \$d ]; then mkdir /tmp/usr/\$b && mount --bind \$d /tmp/usr/\$b; else cp -a \$d /tmp/usr/; fi; done &&
mkdir -p /tmp/usr/ovk/karv && '$src/platform/admin/karvadmin-install' /tmp/usr/ovk/karv &&
mount --rbind /tmp/usr /usr &&
printf '%s\n' '$desc' > /var/karv/etc/zupts.nodes &&
printf '%s\n%s\n%s\n' $a1 $a2 $a3 > /var/karv/etc/cluster.nodes &&
cat > /var/karv/etc/karv.cfg <<CFG
clustertype lc
multinode yes
nodelist /var/karv/etc/cluster.nodes
mmapkprocs 0
dmapienable no
pagepool 4M
CFG
for s in zeltready karvup.scr karvdown.scr; do printf '#!/bin/sh\nexit 0\n' > /var/karv/etc/\$s; chmod 755 /var/karv/etc/\$s; done
setsid -f $zupts -b 100 -t 800 >/tmp/zupts.log 2>&1
setsid -f $host --device /dev/qd0 >/tmp/host.log 2>&1
for k in \$(seq 100); do [ -S /dev/qd0 ] && [ -S /var/karv/zupts.sock ] && exit 0; sleep 0.1; done; exit 1" ||
    fail "host or group service $i did not come up"
done
start() {
  on "$1" "rm -f /tmp/d.rc; setsid -f sh -c 'echo \$\$ > /tmp/d.pid; $karvd -d /var/karv/etc; echo \$? > /tmp/d.rc' >>/tmp/d.out 2>>/tmp/d.err"
}
dpid() { on "$1" 'pgrep -P $(cat /tmp/d.pid) karvd || pgrep -x karvd'; }

start 1
wait_on 1 "grep -q 'Cluster type: .LC.' /tmp/d.err" || fail "node 1: no cluster type"
sleep 2
start 2
start 3
for i in 1 2 3; do
  wait_on "$i" "grep -q 'karvd ready' /tmp/d.out" 60 || fail "node $i: no 'karvd ready'"
  on "$i" "grep -q \"Cluster type: 'LC'\" /tmp/d.err" || fail "node $i: no cluster type"
done

kill -KILL "$(dpid 3)"
for i in 1 2; do
  wait_on "$i" "grep -q 'Recovered 1 nodes.' /tmp/d.out" 60 || fail "node $i: no recovery"
done
# After its restart the node joins again and is ready.
start 3
wait_on 3 "[ \$(grep -c 'karvd ready' /tmp/d.out) -ge 2 ]" 60 || fail "node 3: not ready again"
kill -KILL "$(dpid 3)"
kill -KILL "$(dpid 2)"
wait_on 1 "grep -q 'Lost quorum. Shutting down the daemon' /tmp/d.out /tmp/d.err" 60 || fail "node 1: quorum not lost"
wait_on 1 "[ -s /tmp/d.rc ]" 60 || fail "node 1 did not end"
[ "$(on 1 'cat /tmp/d.rc')" = 116 ] || fail "node 1 ended with $(on 1 'cat /tmp/d.rc')"
for i in 1 2 3; do echo "== node $i"; on "$i" "cat /tmp/d.out /tmp/d.err" | grep -v "arg:\|rip:\|_end" | head -40; done
echo "karvd quintal test passed"
