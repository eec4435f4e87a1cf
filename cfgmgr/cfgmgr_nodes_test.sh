#!/usr/bin/env bash
# The configuration manager between three node namespaces: ccnode daemons
# with a configured primary become ready, manager queries appoint by the
# sort rules, a failed manager's file system is re-appointed in phase 1,
# and a change of configuration manager runs the takeover query; disk
# leases are granted once a lease quorum has renewed, by the first manager
# and again by the new one; the pinger's echo reaches a node until it is
# cut off.
#   cfgmgr_nodes_test.sh CCNODE KARVNODES
set -euo pipefail
ccnode=$1
nodes=$2
name=$("$nodes" name cm $$)
export KARVNODES_DIR=$(mktemp -d /tmp/cfgmgr-test.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
fail() {
  echo "FAIL: $*" >&2
  for f in "$dir"/log*; do [ -f "$f" ] && { echo "== $f"; cat "$f"; } >&2; done
  exit 1
}
# Writes a line to node I's FIFO; a FIFO whose daemon is gone has no reader,
# so the write gives up instead of blocking.
tell() { timeout 5 bash -c 'echo "$2" >"$1"' _ "$dir/f$1" "$2"; }
cleanup() {
  for i in 1 2 3; do [ -p "$dir/f$i" ] && tell "$i" quit 2>/dev/null || true; done
  "$nodes" down "$name" >/dev/null 2>&1 || true
  rm -rf "$KARVNODES_DIR"
}
trap cleanup EXIT

"$nodes" up "$name" 3 >/dev/null
dir=$KARVNODES_DIR/$name/disks
for i in 1 2 3; do eval "a$i=$("$nodes" addr "$name" "$i")"; done
printf '%s\n%s\n%s\n' "$a1" "$a2" "$a3" >"$dir/nodes"

start() {  # start I: the daemon of node I, the primary being node 1
  mkfifo "$dir/f$1"
  "$nodes" exec "$name" "$1" bash -c \
    "setsid '$ccnode' -n '$dir/nodes' -f '$dir/f$1' -P '$a1' >>'$dir/log$1' 2>&1 </dev/null &"
  for _ in $(seq 100); do
    grep -q "ccnode ready" "$dir/log$1" 2>/dev/null && return
    sleep 0.1
  done
  fail "node $1 did not become ready"
}
cmd() {  # cmd I LINE: runs a command on node I and waits for its "done"
  local n; n=$(grep -c '^done ' "$dir/log$1" 2>/dev/null || true)
  tell "$1" "$2" || fail "node $1 does not read its commands"
  for _ in $(seq 300); do
    [ "$(grep -c '^done ' "$dir/log$1" || true)" -gt "$n" ] && return
    sleep 0.05
  done
  fail "node $1: no answer to '$2'"
}
expect() { grep -qF -- "$2" "$dir/log$1" || fail "node $1: no '$2'"; }
# last I WORD TEXT: node I's latest line that begins with WORD holds TEXT.
last() {
  grep "^$2" "$dir/log$1" | tail -n 1 | grep -qF -- "$3" ||
    fail "node $1: last '$2' line is not '$3': $(grep "^$2" "$dir/log$1" | tail -n 1)"
}
refused="goodToGo4IO 0 delay 5 'disk lease renewal - retry'"
granted="goodToGo4IO 1 delay 7 'disk lease renewal'"

start 1; start 2; start 3
for i in 1 2 3; do expect "$i" "manager 0"; done

# Two of the three quorum nodes make the lease quorum: the first renewal is
# refused, the one that completes the quorum granted.
cmd 2 lease
last 2 lease: "$refused"
cmd 3 lease
last 3 lease: "$granted"
cmd 1 lease
last 1 lease: "$granted"
cmd 2 lease
last 2 lease: "$granted"

# Equal nodes: the lowest address; then the node with fewer file systems.
cmd 2 "query fs1"
expect 2 "query fs1: rc 0 manager $a1"
expect 1 "Node 1 ($name-n1) appointed as manager for fs1."
cmd 3 "query fs2"
expect 3 "query fs2: rc 0 manager $a2"
expect 1 "appointed as manager for fs2."

# The manager of fs2 fails: phase 1 on the configuration manager appoints
# the node that manages nothing.
cmd 1 "fail 1"
expect 1 "phase 1: rc 0"
expect 1 "Node 3 ($name-n3) appointed as manager for fs2."
cmd 1 "dump"
expect 1 "Cluster configuration manager is $a1 (this node); pendingOps 0"
grep -q "^   1    2    2 .* failed   1/0 " "$dir/log1" || fail "node 1: node 2 not failed in the dump"
expect 1 '"fs2"'

# Node 3 becomes the configuration manager: it takes over.
cmd 3 "changemgr 2"
expect 3 "changeMgr: rc 0"
cmd 3 "dump"
expect 3 "Cluster configuration manager is $a3 (this node); pendingOps 0"
cmd 1 "dump"
expect 1 "Cluster configuration manager is $a3 (other node)"
cmd 2 "query fs3"
expect 2 "query fs3: rc 0 manager"
expect 3 "appointed as manager for fs3."

# The new manager grants nothing until the lease quorum has renewed with it.
cmd 1 lease
last 1 lease: "$refused"
cmd 2 lease
last 2 lease: "$granted"
cmd 1 lease
last 1 lease: "$granted"

# ICMP echo between the nodes: answered until node 3 is cut off.
cmd 1 "ping 2"
last 1 "ping 2:" "ping 2: 1"
"$nodes" isolate "$name" 3
cmd 1 "ping 2"
last 1 "ping 2:" "ping 2: 0"
"$nodes" rejoin "$name" 3
grep -h -E "^(lease|ping)" "$dir/log1"
echo "cfgmgr nodes test passed"
