# Shared part of the tests of real daemons on harness nodes, sourced after
# nodes, host, karvd, zupts, src and name are set.  Each node gets a /tmp
# of its own (the source and build trees stay visible), a /usr view in
# which only it has /usr/ovk/karv, the cluster description, the node list,
# a karv.cfg of cluster type LC (plus the lines in $extra_cfg), its group
# service and its host.  With $quorum_list set (node numbers, e.g. "1 3"),
# those nodes are listed as quorum nodes and only they run a group service
# (core-quorum mode).
export KARVNODES_DIR=$(mktemp -d /tmp/karvd-quintal.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
on() { "$nodes" exec "$name" "$1" bash -c "$2"; }
node_count=0
# A failure keeps every node's logs whole (each node's /tmp goes with the
# test) under the build tree's test-logs/NAME, and shows their last lines.
kept_logs() { echo "$(cd "$(dirname "$host")/../.." && pwd)/test-logs/$name"; }
fail() {
  echo "FAIL: $*" >&2
  local kept
  kept=$(kept_logs)
  for i in $(seq 1 $node_count); do
    echo "== node $i" >&2
    on "$i" 'tail -n 40 /tmp/d.out /tmp/d.err /tmp/d.rc /tmp/zupts.log /tmp/host.log 2>/dev/null' >&2 || true
    mkdir -p "$kept/n$i" &&
      on "$i" "cp /tmp/d.out /tmp/d.err /tmp/d.rc /tmp/zupts.log /tmp/host.log '$kept/n$i/' 2>/dev/null" || true
  done
  [ "$node_count" = 0 ] || echo "the nodes' logs are kept in $kept" >&2
  exit 1
}
cleanup() {
  # The wrapper in d.pid has ended once d.rc is written; kill on a node
  # reaches only the node's processes, whatever the pid names by then.
  for i in $(seq 1 $node_count); do on "$i" '[ -s /tmp/d.pid ] && [ ! -s /tmp/d.rc ] && kill -TERM $(cat /tmp/d.pid)' 2>/dev/null || true; done
  sleep 1
  "$nodes" down "$name" >/dev/null 2>&1 || true
  rm -rf "$KARVNODES_DIR"
}
trap cleanup EXIT
# wait_on I COMMAND [SECONDS]: until COMMAND succeeds on node I.  The
# deadline is on the clock: on a loaded machine each try takes longer.
wait_on() {
  on "$1" "wait_end=\$((SECONDS + ${3:-30})); until $2; do [ \$SECONDS -ge \$wait_end ] && exit 1; sleep 0.1; done"
}

# karvd_nodes_up N: the nodes, each with its view, group service and host.
karvd_nodes_up() {
  node_count=$1
  "$nodes" up "$name" "$1" >/dev/null
  local desc="# type lc" list="" i
  for i in $(seq 1 "$1"); do
    desc="$desc"$'\n'"$i $("$nodes" addr "$name" "$i") $name-n$i"
    list="$list$("$nodes" addr "$name" "$i")"
    [[ " ${quorum_list:-} " == *" $i "* ]] && list="$list quorum"
    list="$list"$'\n'
  done
  for i in $(seq 1 "$1"); do
    local service="setsid -f $zupts -b 100 -t 800 >/tmp/zupts.log 2>&1" socket="[ -S /var/karv/zupts.sock ]"
    if [ -n "${quorum_list:-}" ] && [[ " $quorum_list " != *" $i "* ]]; then
      service=":" socket="true"
    fi
    "$nodes" privtmp "$name" "$i" "$src" "$(dirname "$host")/../.." "$(dirname "$zupts")" "$(dirname "$karvd")"
    on "$i" "mkdir -p /var/karv/etc /var/karv/gen /var/karv/tmp /tmp/usr &&
mount -t tmpfs -o mode=755 karvusr /tmp/usr &&
for d in /usr/*; do b=\${d##*/}; if [ -d \$d ] && [ ! -L \$d ]; then mkdir /tmp/usr/\$b && mount --bind \$d /tmp/usr/\$b; else cp -a \$d /tmp/usr/; fi; done &&
mkdir -p /tmp/usr/ovk/karv && '$src/platform/admin/karvadmin-install' /tmp/usr/ovk/karv &&
mount --rbind /tmp/usr /usr &&
printf '%s\n' '$desc' > /var/karv/etc/zupts.nodes &&
printf '%s' '$list' > /var/karv/etc/cluster.nodes &&
cat > /var/karv/etc/karv.cfg <<CFG
clustertype lc
multinode yes
nodelist /var/karv/etc/cluster.nodes
dmapienable no
pagepool 4M
${extra_cfg:-}
CFG
for s in zeltready karvup.scr karvdown.scr; do printf '#!/bin/sh\nexit 0\n' > /var/karv/etc/\$s; chmod 755 /var/karv/etc/\$s; done
$service
setsid -f $host --device /dev/qd0 >/tmp/host.log 2>&1
for k in \$(seq 300); do [ -S /dev/qd0 ] && $socket && exit 0; sleep 0.1; done; exit 1" ||
      fail "host or group service $i did not come up"
  done
}
start() {
  on "$1" "rm -f /tmp/d.rc; setsid -f sh -c 'echo \$\$ > /tmp/d.pid; $karvd -d /var/karv/etc; echo \$? > /tmp/d.rc' >>/tmp/d.out 2>>/tmp/d.err"
}
# The daemon's pid: the child of the wrapper that start left in d.pid (the
# nodes share the machine's pid space, so never look it up by name, and
# only among the node's own processes: once the wrapper has ended, its pid
# may be another cluster's).
dpid() { on "$1" 'pgrep --ns $$ --nslist net -P $(cat /tmp/d.pid) karvd'; }
# run I COMMAND: its output (both streams) in $out, its status in $rc.
run() { rc=0; out=$(on "$1" "$2" 2>&1) || rc=$?; }
# expect RC [TEXT]: the last run's status, and a whole line of its output.
expect() {
  [ "$rc" = "$1" ] || fail "status $rc, not $1, output: $out"
  [ -z "${2:-}" ] || grep -qxF -- "$2" <<<"$out" || fail "no line '$2' in: $out"
}
# start_first: node 1 started and in the daemon group, so that it is the
# configuration manager of the nodes started after (however long a busy
# machine makes its start take).
start_first() {
  start 1
  wait_on 1 "grep -q 'group KarvGroup: protocol [0-9]* approved' /tmp/zupts.log" 60 ||
    fail "node 1 did not join the daemon group"
}
# start_in_order N: node 1 joins first, then the others start; every
# daemon is ready.
start_in_order() {
  start_first
  local i
  for i in $(seq 2 "$1"); do start "$i"; done
  for i in $(seq 1 "$1"); do
    wait_on "$i" "grep -q 'karvd ready' /tmp/d.out" 60 || fail "node $i: no 'karvd ready'"
  done
}
