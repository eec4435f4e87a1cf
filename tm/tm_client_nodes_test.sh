#!/usr/bin/env bash
# The token client between node namespaces: three or four ctnode daemons,
# node 1 (node address 0) the token server of file system 1.  Conflicting
# locks revoke the holder through its revoke workers, a revoke waits for
# the holder's local lock, range tokens are revoked by range, a changed
# server is re-aimed at, a give-up ends at nl, and a stress run of random
# conflicting locks and ranges on three nodes ends consistent.
#   tm_client_nodes_test.sh CTNODE KARVNODES
set -euo pipefail
ctnode=$1
nodes=$2
name=$("$nodes" name ct $$)
export KARVNODES_DIR=$(mktemp -d /tmp/tm-client-test.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
prog=$ctnode ready="ctnode ready" n=4 waitsteps=600 logtail=60
. "$(dirname "$0")/nodes_test_lib.sh"
nodes_up
mkdir -p "$dir/marks"

for i in 1 2 3 4; do start $i; done
INF=18446744073709551615

# Node 2 takes xw and keeps the token cached; node 3's xw gets a copyset,
# revokes node 2 (whose revoke worker gives the token down and answers)
# and is granted on its second tell.
cmd 2 "lock 1 8";   has "lock rc 0" "first xw"
cmd 2 "unlock 1 8"
cmd 2 "token 1";    has "token mode 8 state 0" "token cached"
cmd 3 "lock 1 8";   has "lock rc 0" "xw over a holder"
cmd 3 "unlock 1 8"
cmd 2 "token 1";    has "token mode 0 state 0" "holder revoked"
cmd 3 "token 1";    has "token mode 8 state 0" "requester granted"
cmd 1 "dump";       has "nRequests" "stats"

# A revoke that meets a local holder parks on the lock object until the
# holder unlocks.
cmd 2 "lock 2 8";   has "lock rc 0" "holder's lock"
waiting 3 "lock 2 8" "the revoke waits for the local holder"
cmd 2 "workers";    has "pending 1" "parked revoke"
cmd 2 "unlock 2 8"
answered 3 "lock rc 0" "parked revoke"
cmd 3 "unlock 2 8"
cmd 2 "workers";    has "pending 0" "revoke done"

# Byte ranges: node 2 holds the whole file in ro; node 3's xw of the first
# granule revokes just its desired range there.
cmd 2 "range 10 1 0 4095 0 $INF";   has "range rc 0 mode 1 granted 0-$INF" "ro range"
cmd 2 "rtest 10 1 100 200";         has "rtest rc 0" "cached"
cmd 3 "range 10 2 0 4095 0 4095";   has "range rc 0 mode 2 granted 0-4095" "xw range"
cmd 2 "tree 10";                    has "4096-$INF:1" "narrowed holding"
cmd 2 "rtest 10 1 100 200";         has "rtest rc 239" "revoked range"
cmd 3 "rtest 10 2 0 4095";          has "rtest rc 0" "granted range cached"
cmd 2 "range 10 3 8192 9000 8192 9000"; has "range rc 0 mode 3" "share-exclusive"
cmd 2 "rtest 10 1 8192 9000";       has "rtest rc 239" "sx is not plain ro"

# A grant that leaves more fcntl ranges than a file may keep (none can be
# reclaimed) is given back: 37, and the range is no longer held here.
cmd 2 "fcntlmax 2"
cmd 2 "fcntl 11 2 0 99";        has "fcntl rc 0 mode 2" "first fcntl range"
cmd 2 "fcntl 11 2 8192 8291";   has "fcntl rc 0 mode 2" "second fcntl range"
cmd 2 "fcntl 11 2 16384 16483"; has "fcntl rc 37" "over the limit"
cmd 2 "tree 11 8";              has "ranges 2: 0-99:2 8192-8291:2" "given back"
cmd 3 "fcntl 11 2 16384 16483"; has "fcntl rc 0 mode 2" "the server took it back"

# Stress: three nodes take conflicting whole-object locks and ranges on a
# few files in random order; no two nodes ever hold conflicting locks and
# no worker is left with work.
for i in 2 3 4; do
  echo "mark stress" >>"$dir/log$i"
  echo "stress $dir/marks $i 400 3" >"$dir/f$i"
done
for i in 2 3 4; do
  for _ in $(seq 1200); do grep -q "^stress " "$dir/log$i" && break; sleep 0.1; done
  grep -q "^stress .* errors 0 conflicts 0" "$dir/log$i" || fail "stress on node $i: $(grep '^stress' "$dir/log$i")"
done
# The revoke workers finish what the stress left them: asked again until idle.
for i in 2 3 4; do
  for _ in $(seq 100); do
    cmd $i "workers"
    grep -q "pending 0 ranges" "$dir/out" && grep -q "/0" "$dir/out" && break
    sleep 0.1
  done
  has "pending 0 ranges" "node $i workers"; has "/0" "node $i range revokes"
done

# Two ro holders, the first of which fails its revoke with an error it
# passes on (317): the acquire fails with that error even though the
# other holder gave its token down.
cmd 4 "failrevoke 50"
cmd 4 "lock 50 1";  has "lock rc 0" "failing holder"
cmd 4 "unlock 50 1"
cmd 2 "lock 50 1";  has "lock rc 0" "second holder"
cmd 2 "unlock 50 1"
cmd 3 "lock 50 8";  has "lock rc 317" "first holder's error"
cmd 3 "token 50";   has "token mode 0 state 0" "no grant"

# The holders of a token, and after a failure of the xw holder (node
# address 1) the ACL update's destinations; any other failed node leaves
# the holding weak (count -1: nothing to send).
cmd 2 "lock 30 8"
cmd 2 "unlock 30 8"
cmd 3 "dests 30 1";  has "dests rc 0: 1 recov rc 0 count 1" "holder failed"
cmd 3 "dests 30 3";  has "dests rc 0: 1 recov rc 0 count -1" "other node failed"

# A second revoke of an object whose first one waits for the local holder
# is answered 302 at once; the first is answered when the holder unlocks.
cmd 2 "lock 40 8";  has "lock rc 0" "holder of 40"
waiting 3 "revoke 1 40 8 5" "the first revoke"
cmd 4 "revoke 1 40 8 5"; has "revoke answer 0x12E" "second revoke"
cmd 2 "unlock 40 8"
answered 3 "revoke answer 0x880000 mode 0" "first revoke"

# The server moves to node 3 while node 2 asks: node 2 re-aims at it with
# a raised sequence number.
cmd 1 "server 2"
cmd 3 "server 2"
cmd 2 "token 20";   has "token mode 0 state 0 eff 0 seq 2" "fresh token"
cmd 2 "later 1 2"
cmd 2 "lock 20 8";  has "lock rc 0" "re-aimed acquire"
cmd 2 "token 20";   has "token mode 8 state 0 eff 8 seq 4" "raised sequence number"
cmd 2 "unlock 20 8"

# A give-up whose tell fails (the server does not know the file system)
# still ends at nl.
cmd 2 "domainid 7"
cmd 2 "giveup 20";  has "giveup rc 0 mode 0" "give-up"

for i in 1 2 3 4; do echo quit >"$dir/f$i"; done
echo "tm client nodes test passed"
