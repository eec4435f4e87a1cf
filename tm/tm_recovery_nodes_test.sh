#!/usr/bin/env bash
# Token recovery between node namespaces: three tmnode daemons, node 1
# (node address 0) the token server of file system 1.  Nodes 2 and 3 take
# many whole-object tokens and byte ranges; node 1 is killed; the test
# plays the file-system manager's recovery phases (block, transfer to node
# 2, unblock).  Afterwards the new server must know every token the clients
# hold, and nothing else, with no two nodes in conflicting modes.  Then the
# new server hands out file-cache shares and a client gives its ranges back.
#   tm_recovery_nodes_test.sh TMNODE KARVNODES
set -euo pipefail
tmnode=$1
nodes=$2
name=$("$nodes" name tr $$)
export KARVNODES_DIR=$(mktemp -d /tmp/tm-recovery-test.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
prog=$tmnode ready="tmnode ready" n=3 waitsteps=600 logtail=40
. "$(dirname "$0")/nodes_test_lib.sh"
nodes_up

# The S/SR lines of the last output, sorted.
lines() { grep -E '^SR? ' "$dir/out" | sort; }

for i in 1 2 3; do start $i; done

# Node 2 (address 1): ro on tokens 1-1500, xw on 5000-5099, 1300 xw ranges
# of file 9000.  Node 3 (address 2): ro on 1001-2000 (shared with node 2),
# xw on 6000-6099, 200 ro ranges of file 9001.
cmd 2 "take 0 2 1 1500 1";           has "take granted 1500 of 1500" "node 2 ro tokens"
cmd 2 "take 0 2 5000 100 8";         has "take granted 100 of 100" "node 2 xw tokens"
cmd 2 "take 0 7 9000 1300 2 100 50"; has "take granted 1300 of 1300" "node 2 ranges"
cmd 3 "take 0 2 1001 1000 1";        has "take granted 1000 of 1000" "node 3 ro tokens"
cmd 3 "take 0 2 6000 100 8";         has "take granted 100 of 100" "node 3 xw tokens"
cmd 3 "take 0 7 9001 200 1 100 50";  has "take granted 200 of 200" "node 3 ranges"
cmd 1 "holdings";                    has "conflicts 0" "holdings before"
cmd 2 "held"; lines >"$dir/held2"
cmd 3 "held"; lines >"$dir/held3"
[ "$(wc -l <"$dir/held2")" = 2900 ] || fail "node 2 holds $(wc -l <"$dir/held2") tokens and ranges"

# The token server's node dies.
pid=$(pidof_node 1)
[ -n "$pid" ] || fail "no pid of node 1"
kill -KILL "$pid"

# The recovery phases, as the file-system manager broadcasts them: block
# the failed node, transfer to the new server (itself first), unblock.
for i in 2 3; do cmd $i "fail 0"; cmd $i "phase 0 0"; has "phase 0 rc 0" "block on node $i"; done
cmd 2 "phase 2 1";  has "phase 2 rc 0 batches 3" "transfer of node 2"    # 2900 entries
cmd 3 "phase 2 1";  has "phase 2 rc 0 batches 2" "transfer of node 3"    # 1300 entries
for i in 2 3; do cmd $i "phase 1 0"; has "phase 1 rc 0" "unblock on node $i"; done

cmd 2 "holdings"
has "holdings: server 1 state 1 ranges 1500 conflicts 0" "holdings after recovery"
lines >"$dir/after"
sort -m "$dir/held2" "$dir/held3" >"$dir/heldall"
cmp -s "$dir/heldall" "$dir/after" ||
  fail "the new server's holdings differ from what the clients hold: $(diff "$dir/heldall" "$dir/after" | head)"

# The new server judges new requests by the transferred state: node 3's xw
# on a token that node 2 holds in ro meets node 2; a fresh token is granted.
cmd 3 "tell 1 1 2 1 8 0 100 2";    has "reply result 3 mode 0 kind 1 node -1 copyset mode 8: 1/1/1" "conflict after"
cmd 3 "tell 1 1 2 7777 8 0 1 2";   has "reply result 0 mode 8" "grant after"
cmd 3 "tell 0 1 2 7778 8 0 1 2";   has "send error 85" "the old server"

# File-cache shares from the new server to the nodes that mount the file
# system (nodes 2 and 3; node 2 manages it here): everybody at 100 shrinks by 5.
cmd 2 "mounts 1 2"
cmd 2 "shares -5"; has "node 1 share 95" "share of node 2"; has "node 2 share 95" "share of node 3"
cmd 3 "share";     has "share 95" "share applied at node 3"
cmd 2 "share";     has "share 95" "share applied at the server's node"

# Client range reclaim (the console's "client" reclaim at level 3): node 3
# gives back the ranges of its open files; the new server forgets them.
cmd 3 "creclaim 3"; has "client reclaim: ranges 0 reclaims 1" "client reclaim"
cmd 2 "holdings";   has "holdings: server 1 state 1 ranges 1300 conflicts 0" "holdings after the client reclaim"

echo "PASS"
