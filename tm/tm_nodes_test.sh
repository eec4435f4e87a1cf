#!/usr/bin/env bash
# The token service between node namespaces: four tmnode daemons, node 1
# (node address 0) the token server of file system 1, the others scripted
# clients.  Whole-object and byte-range requests, queued answers, the
# error results, the sender's identity, and the dumps.
#   tm_nodes_test.sh TMNODE KARVNODES
set -euo pipefail
tmnode=$1
nodes=$2
name=$("$nodes" name tm $$)
export KARVNODES_DIR=$(mktemp -d /tmp/tm-nodes-test.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
prog=$tmnode ready="tmnode ready" n=4
. "$(dirname "$0")/nodes_test_lib.sh"
nodes_up

for i in 1 2 3 4; do start $i; done

# Whole-object: node 2 gets ro, node 3's xw meets it (copyset), node 4
# waits behind node 3's transition and is answered when it ends.
cmd 2 "tell 0 1 2 1 1 0 1 1";  has "reply result 0 mode 1 kind 0" "grant"
cmd 3 "tell 0 1 2 1 8 0 1 2";  has "reply result 3 mode 0 kind 1 node -1 copyset mode 8: 1/1/1" "copyset"
waiting 4 "tell 0 1 2 1 1 0 1 3" "node 4 during the transition"
cmd 3 "tell 0 1 2 1 8 4 2 2 r:1:0:1"; has "reply result 0 mode 8" "second tell"
answered 4 "reply result 3 mode 0 kind 1 node -1 copyset mode 1: 2/8/2" "queued answer"
# Node 4 abandons its own transition.
cmd 4 "tell 0 1 2 1 1 8 4 3";  has "reply result 0" "reset state"

# The holder comes from the sender: node 2 relinquishing while naming node
# 3 in the request leaves node 3's token alone.
cmd 2 "tell 0 1 2 1 0 0 5 2";  has "reply result 0" "relinquish as another"
cmd 2 "query 0 2 1";           has "copyset mode 0: 2/8/2" "holder query"
cmd 4 "holders 2 1";           has "holders rc 0: 2/8" "QueryHolders"
cmd 4 "holders 2 77";          has "holders rc 0:" "QueryHolders of an unknown token"
cmd 4 "holders 7 1";           has "holders rc 22:" "QueryHolders of byte ranges"

# Error results.
cmd 3 "tell 0 1 2 1 8 0 2 2";  has "reply result 242" "old sequence number"
cmd 2 "tell 2 1 2 9 1 0 1 1";  has "reply result 301" "not the server"
cmd 2 "tell 0 5 2 9 1 0 1 1";  has "reply result 2 " "unknown domain"
cmd 2 "multi 0 0";             has "multi result 22" "empty multi-tell"
cmd 2 "short 0 20";            has "reply result 22" "short request"
cmd 2 "tell 0 1 2 2 1 0 1 1";  has "reply result 0 mode 1" "ro for a give-up"
cmd 2 "tell 0 1 2 2 8 2 2 1";  has "reply result 22" "give-up to a stronger mode"

# Metanode: a second ww acquire gets ro while the metanode stays.
cmd 2 "tell 0 1 3 3 5 0x1000 1 1"; has "reply result 0 mode 5" "metanode"
cmd 3 "tell 0 1 3 3 5 0x1000 1 2"; has "reply result 0 mode 1" "metanode taken"

# Byte ranges: shared ro ranges, a trimmed xw, a copyset with its
# transition, and the fast track beside it.
cmd 2 "tell 0 1 7 4 1 0 1 1 100 199 0 999";     has "range 0 999" "ro range"
cmd 3 "tell 0 1 7 4 1 0 1 2 150 249 0 999";     has "range 0 999" "overlapping ro range"
cmd 4 "tell 0 1 7 4 2 0 1 3 2000 2099 500 5000"; has "reply result 0 mode 2 kind 2 node -1 range 1000 5000" "trimmed xw"
cmd 4 "tell 0 1 7 4 2 0 2 3 120 130 120 130";   has "reply result 3" "xw over ro"
has " 1/0/1" "copyset holder 1"; has " 2/0/1" "copyset holder 2"
cmd 1 "tell 0 1 7 4 2 0 1 0 9000 9099 9000 9099"; has "range 9000 9099" "fast track"
cmd 1 "dump domains";          has "tryFastTrack 1 gotFastTrack 1" "fast-track counters"

# Share-exclusive ranges, then an ordinary request revokes them all.
cmd 2 "tell 0 1 7 5 1 0x10000 1 1 0 9 0 9";  has "reply result 0 mode 1" "share-exclusive"
cmd 3 "tell 0 1 7 5 1 0x10000 1 2 0 9 0 9";  has "reply result 0 mode 1" "second share-exclusive"
cmd 4 "tell 0 1 7 5 1 0 1 3 500 599 500 599"; has "copyset mode 2:" "switch from share-exclusive"

# A request whose handler fails gets its error, and the sender lives on.
cmd 2 "cachesize 0 50 5";      has "send error 2" "handler error"
cmd 2 "tell 0 1 2 9 1 0 1 1";  has "reply result 0" "the sender lives on"

# Dumps.
cmd 1 "dump tokenmgr"; has "Token Manager: with locks" "tokenmgr"; has "Domain: fs1 id: 00000001:00000000, server: 0" "tokenmgr"
has "TokenID: majType 1 minType 7" "tokenmgr tokens"
cmd 1 "dump tmstats";  has "     time   nTokens   nRanges nRequests    req/sec" "tmstats header"; has " 0.0000" "first rate"
# A node that stops using the file system tells the server.
cmd 3 "delete";        has "delete rc 0" "delete domain"
cmd 3 "tell 0 1 2 9 1 0 1 2"; has "reply result 0 mode 1" "the server still serves others"
for i in 1 2 3 4; do echo quit >"$dir/f$i"; done
echo "tm nodes test passed"
