#!/usr/bin/env bash
# Token recovery with the lock layer's cached objects: three ctnode
# daemons, node 1 (node address 0) the token server.  Nodes 2 and 3 take
# whole-object tokens and ranges through their lock objects; node 2 keeps
# one object locked in xw.  Node 1 is killed and the test plays the
# file-system manager's recovery phases; each client's transfer walks its
# cached objects.  The new server must then judge every request by what
# the clients still hold: a lock that node 2 still uses is not granted to
# node 3 until node 2 lets it go.  Then a client dies and the server
# forgets its tokens at unblock.
#   tm_client_recovery_nodes_test.sh CTNODE KARVNODES
set -euo pipefail
ctnode=$1
nodes=$2
name=$("$nodes" name cr $$)
export KARVNODES_DIR=$(mktemp -d /tmp/tm-client-recovery-test.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
prog=$ctnode ready="ctnode ready" n=3 waitsteps=600 logtail=60
. "$(dirname "$0")/nodes_test_lib.sh"
nodes_up

for i in 1 2 3; do start $i; done

# Cached tokens: node 2 ro on objects 1-150, node 3 ro on 101-200 (50
# shared); node 2 holds object 500 locked in xw; ranges of file 900 (node
# 2, xw) and 901 (node 3, ro).
for k in $(seq 1 150); do echo "lock $k 1"; echo "unlock $k 1"; done >"$dir/take2"
for k in $(seq 101 200); do echo "lock $k 1"; echo "unlock $k 1"; done >"$dir/take3"
while read -r l; do cmd 2 "$l"; done <"$dir/take2"
while read -r l; do cmd 3 "$l"; done <"$dir/take3"
cmd 2 "lock 500 8";                    has "lock rc 0" "node 2 xw lock"
cmd 2 "range 900 2 0 4095 0 4095";     has "range rc 0 mode 2" "node 2 range"
cmd 3 "range 901 1 0 4095 0 4095";     has "range rc 0 mode 1" "node 3 range"
cmd 2 "token 150";                     has "token mode 1 state 0" "cached token"

pid=$(pidof_node 1)
[ -n "$pid" ] || fail "no pid of node 1"
kill -KILL "$pid"

for i in 2 3; do cmd $i "fail 0"; cmd $i "phase 0 0"; has "phase 0 rc 0" "block on node $i"; done
cmd 2 "phase 2 1";  has "phase 2 rc 0 batches 1" "transfer of node 2"
cmd 3 "phase 2 1";  has "phase 2 rc 0 batches 1" "transfer of node 3"
for i in 2 3; do cmd $i "phase 1 0"; has "phase 1 rc 0" "unblock on node $i"; done

# Node 2 still uses object 500: node 3's xw waits for it.
n3=$(ndone 3)
echo "lock 500 8" >"$dir/f3"
sleep 1.5
[ "$(ndone 3)" = "$n3" ] || fail "node 3 got object 500 while node 2 held it: $(tail -3 "$dir/log3")"
cmd 2 "unlock 500 8"
waitdone 3 $((n3 + 1))
tail -3 "$dir/log3" | grep -qF "lock rc 0" || fail "xw after the holder let go: $(tail -3 "$dir/log3")"
cmd 3 "unlock 500 8"
cmd 2 "token 500";  has "token mode 0" "node 2 gave object 500 up"

# Cached ro tokens were transferred: xw on a shared one revokes both.
cmd 2 "lock 120 8"; has "lock rc 0" "xw over a shared token"
cmd 2 "unlock 120 8"
cmd 3 "token 120";  has "token mode 0" "node 3 revoked"
cmd 3 "lock 1 8";   has "lock rc 0" "xw over node 2's ro"
cmd 3 "unlock 1 8"
cmd 2 "token 1";    has "token mode 0" "node 2 revoked"
# The ranges too: node 3's xw over file 900 revokes node 2's range.
cmd 3 "range 900 2 0 4095 0 4095";  has "range rc 0 mode 2" "range over node 2's"
cmd 2 "rtest 900 2 0 4095";         has "rtest rc 239" "node 2's range revoked"
cmd 2 "range 901 2 0 100 0 100";    has "range rc 0 mode 2" "range over node 3's"
cmd 3 "rtest 901 1 0 100";          has "rtest rc 239" "node 3's range revoked"

# Now a client fails: node 3 dies holding xw on object 1 and file 900.  At
# unblock the server (node 2) forgets what it held, so node 2's own locks
# over them need no revoke of the dead node.
pid=$(pidof_node 3)
[ -n "$pid" ] || fail "no pid of node 3"
kill -KILL "$pid"
cmd 2 "fail 2"; cmd 2 "phase 0 2"; has "phase 0 rc 0" "block the failed client"
cmd 2 "phase 1 2"; has "phase 1 rc 0" "unblock the failed client"
cmd 2 "lock 1 8";  has "lock rc 0" "xw over the failed client's token"
cmd 2 "unlock 1 8"
cmd 2 "range 900 2 0 4095 0 4095";  has "range rc 0 mode 2" "range over the failed client's"

echo "PASS"
