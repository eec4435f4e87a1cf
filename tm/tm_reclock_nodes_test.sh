#!/usr/bin/env bash
# Record locks across node namespaces: three ctnode daemons, node 1 the
# token server.  Node 2 holds a file's fcntl range and a local record lock
# in it; node 3's requests for the range revoke node 2, whose revoke
# handling consults its local locks and answers node 3's waiting request
# through the record-lock service: busy and retry for a request that does
# not wait, the holder (or that there is none) for a test, a queued request retried when the local
# lock goes, and the range given up when nothing conflicts.  A holder that
# dies with its locks keeps no one out once its failure is recovered.
#   tm_reclock_nodes_test.sh CTNODE KARVNODES
set -euo pipefail
ctnode=$1
nodes=$2
name=$("$nodes" name rl $$)
export KARVNODES_DIR=$(mktemp -d /tmp/tm-reclock-test.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
prog=$ctnode ready="ctnode ready" n=3 waitsteps=600 logtail=60
. "$(dirname "$0")/nodes_test_lib.sh"
nodes_up

for i in 1 2 3; do start $i; done
# The requester's flags: 0x2000 always, 0x80 no waiting, 0x800 a test.
NOWAIT=$((0x2080)) TEST=$((0x2800)) WAIT=$((0x2000))

# Node 2 takes the file's fcntl range and a local write lock of 10 bytes.
cmd 2 "fcntl 20 2 0 999";          has "fcntl rc 0 mode 2" "holder's fcntl range"
cmd 2 "reclock 20 1 100 10 4242";  has "reclock 20" "holder's local lock"

# told TEXT WHAT: node 3's kernel is told TEXT.  The holder sends its word
# after it has answered the revoke, so it may come after the request's own
# answer; each word names its own cookie and sleep.
told() {
  for _ in $(seq "$waitsteps"); do
    grep -qF -- "$1" "$dir/log3" && return
    sleep 0.05
  done
  fail "$2: no '$1' in: $(tail -5 "$dir/log3")"
}

# A request that does not wait meets the local lock: busy, and its sleeper
# is told to retry with 16.
cmd 3 "fcntlreq 20 2 100 199 $NOWAIT 0xC00C1E 7"
has "fcntlreq rc 16" "no-wait request refused busy"
told "sendflock cookie 0xc00c1e seq 7 result 16" "no-wait requester told to retry"

# A test is answered with the holder's lock.
cmd 3 "fcntlreq 20 2 100 199 $TEST 0xC00C1F 8"
told "sendflock cookie 0xc00c1f seq 8 result 0 type 1 pid 4242" "test told of the holder"
grep -F "sendflock cookie 0xc00c1f seq 8" "$dir/log3" | grep -qF "start 100 len 10" ||
  fail "the holder's range: $(grep -F "cookie 0xc00c1f" "$dir/log3")"
# A test that meets no local lock is told so.
cmd 3 "fcntlreq 20 2 500 599 $TEST 0xC00C30 12"
told "sendflock cookie 0xc00c30 seq 12 result 0 type 2" "test told of no lock"

# A waiting request is queued behind the local lock at the holder; the
# release of that lock tells it to retry.
cmd 3 "fcntlreq 20 2 100 199 $WAIT 0xC00C20 9"
has "fcntlreq rc 16" "waiting request answered busy for now"
grep -q "queued node 2 cookie 0xc00c20 seq 9" "$dir/log2" || fail "holder queued the request"
cmd 3 "tree 20 8";                 has "ranges 0:" "requester holds nothing yet"
cmd 2 "reunlock 20";               has "reunlock retried 1" "the local lock goes"
told "sendflock cookie 0xc00c20 seq 9 result 0" "queued requester told to retry"

# With no local lock left the retry gets the range, and the holder gave it up.
cmd 3 "fcntlreq 20 2 100 199 $WAIT 0xC00C21 10"
has "fcntlreq rc 0 mode 2" "retry granted"
cmd 2 "tree 20 8"
grep -q " 100-199:2" "$dir/out" && fail "the holder still holds the given range: $(cat "$dir/out")"

# Node 2 takes the range back from node 3 (which has no local lock) with a
# local lock and is killed: after the failure's recovery node 3's waiting
# request is granted.
cmd 2 "fcntlreq 20 2 0 999 $WAIT 0xC00D01 1"; has "fcntlreq rc 0 mode 2" "holder's range again"
cmd 2 "reclock 20 1 0 0 4343";     has "reclock 20" "holder's lock over the file"
pid=$(pidof_node 2)
[ -n "$pid" ] || fail "no pid of node 2"
kill -KILL "$pid"
cmd 3 "fail 1"
cmd 1 "fail 1"; cmd 1 "phase 0 1"; has "phase 0 rc 0" "block the failed holder"
cmd 1 "phase 1 1";                 has "phase 1 rc 0" "unblock the failed holder"
cmd 3 "fcntlreq 20 2 0 999 $WAIT 0xC00C22 11"
has "fcntlreq rc 0 mode 2" "the failed holder's locks keep no one out"
echo "record locks across nodes: ok"
