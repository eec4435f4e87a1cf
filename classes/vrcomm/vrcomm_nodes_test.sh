#!/usr/bin/env bash
# RPC between daemons in node namespaces: three vrcnode daemons and a
# scripted peer exchange test-service requests; handshake refusals, broken
# connections, malformed messages and the start-up errors of the node list;
# an ordinary user who speaks as a node or answers as one.
#   vrcomm_nodes_test.sh VRCNODE KARVNODES
set -euo pipefail
vrcnode=$1
nodes=$2
peer=$(cd "$(dirname "$0")" && pwd)/vrcpeer.py
name=$("$nodes" name rp $$)
export KARVNODES_DIR=$(mktemp -d /tmp/vrcomm-test.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
fail() {
  echo "FAIL: $*" >&2
  for f in "$dir"/log* "$dir"/peer*; do [ -f "$f" ] && { echo "== $f"; cat "$f"; } >&2; done
  exit 1
}
# The scripted peer where the ordinary user can read it.
tools=$(mktemp -d /tmp/vrcpeer.XXXXXX)
chmod 755 "$tools"
cp "$peer" "$tools/"
cleanup() { "$nodes" down "$name" >/dev/null 2>&1 || true; rm -rf "$KARVNODES_DIR" "$tools"; }
trap cleanup EXIT

"$nodes" up "$name" 5 >/dev/null
dir=$KARVNODES_DIR/$name/disks
for i in 1 2 3 4 5; do eval "a$i=$("$nodes" addr "$name" "$i")"; done
# Daemons on nodes 1-3 (node addresses 0-2), named by host name; the
# scripted peer's node 4 is listed as node address 3; node 5 is not listed.
printf '# test cluster\n%s-n1\n%s-n2\n%s-n3 quorum\n%s\n' "$name" "$name" "$name" "$a4" >"$dir/nodes"

start() {  # start I [OPTION]: the daemon of node I
  mkfifo "$dir/f$1" 2>/dev/null || true
  "$nodes" exec "$name" "$1" bash -c \
    "setsid '$vrcnode' -n '$dir/nodes' -f '$dir/f$1' -t 3 ${2:-} >>'$dir/log$1' 2>&1 </dev/null &"
  for _ in $(seq 50); do
    if grep -q "vrcnode ready" "$dir/log$1" 2>/dev/null; then
      pgrep -f -- "-f $dir/f$1 " | head -1 >"$dir/hostpid$1"
      return
    fi
    sleep 0.1
  done
  fail "node $1 did not start"
}
# cmd I LINE: runs a command on node I's daemon and waits for its "done".
cmd() {
  local n; n=$(grep -c '^done ' "$dir/log$1" 2>/dev/null || true)
  echo "$2" >"$dir/f$1"
  for _ in $(seq 200); do
    [ "$(grep -c '^done ' "$dir/log$1" || true)" -gt "$n" ] && return
    sleep 0.05
  done
  fail "node $1: no answer to '$2'"
}
# since I MARK: the log of node I after the last MARK line.
mark() { echo "mark $2" >>"$dir/log$1"; }
since() { sed -n "/^mark $2\$/,\$p" "$dir/log$1"; }
expect() {  # expect I MARK TEXT
  since "$1" "$2" | grep -qF -- "$3" || fail "node $1 ($2): no '$3'"
}
alive() {  # a daemon that ended is no longer alive, even before it is reaped
  local st; st=$(awk '{print $3}' "/proc/$(cat "$dir/hostpid$1")/stat" 2>/dev/null || echo X)
  [ "$st" != X ] && [ "$st" != Z ]
}
peer() {  # peer I MODE PEERADDR: the scripted peer on node I, output to peer.MODE
  "$nodes" exec "$name" "$1" timeout 40 python3 "$peer" "$2" "$(eval echo \$a$1)" "$3" >"$dir/peer.$2" 2>&1
}
nobody_peer() {  # as peer, run by the ordinary user (any source port)
  "$nodes" exec "$name" "$1" setpriv --reuid=65534 --regid=65534 --clear-groups \
    timeout 40 python3 "$tools/vrcpeer.py" "$2" "$(eval echo \$a$1)" "$3" >"$dir/peer.$2" 2>&1 || true
}

# Node 2's administration script adds node 5 to the list when asked.
mkdir -p "$dir/inst/bin"
printf '#!/bin/sh\necho %s >>%s\necho "lc cluster"\necho "qxcommon: list rewritten" >&2\n' "$a5" "$dir/nodes" \
  >"$dir/inst/bin/qxcommon"
chmod +x "$dir/inst/bin/qxcommon"
"$nodes" exec "$name" 2 mkdir -p /var/karv/tmp
start 1; start 2 "-i $dir/inst"; start 3 -e

# A sender not in the list that holds handshakes open from one address
# takes no more than its share: a listed node is still answered at once,
# and more of its stalled handshakes than the share are refused unread.
peer 5 flood "$a3" &
fpid=$!
for _ in $(seq 100); do grep -q FLOODING "$dir/peer.flood" 2>/dev/null && break; sleep 0.05; done
peer 4 hs "$a3"
grep -q "code 0" "$dir/peer.hs" || fail "a listed node was not answered under the flood: $(cat "$dir/peer.hs")"
[ "$(grep -c "Kill accepted connection from $a5 : errno 16" "$dir/log3")" -ge 18 ] ||
  fail "the flood's handshakes past its share were not refused"
kill $fpid 2>/dev/null || true

# Crossing connects: nodes 1 and 2 send to each other at once.
mark 1 cross; mark 2 cross
echo "send 0 1 from-one" >"$dir/f1" & echo "send 0 0 from-two" >"$dir/f2" & wait
for _ in $(seq 100); do
  [ "$(since 1 cross | grep -c '^done send')" = 1 ] && [ "$(since 2 cross | grep -c '^done send')" = 1 ] && break
  sleep 0.05
done
expect 1 cross 'text: "<Begin of Message>from-one<End of Message>"'
expect 2 cross 'text: "<Begin of Message>from-two<End of Message>"'
mark 1 d1; cmd 1 dump; mark 2 d2; cmd 2 dump
[ "$(since 1 d1 | grep -c "^  $a2 .*connected")" = 1 ] || fail "node 1: not one connection to node 2"
[ "$(since 2 d2 | grep -c "^  $a1 .*connected")" = 1 ] || fail "node 2: not one connection to node 1"

# Node 3 handles no request before its receive is enabled.
mark 1 early; mark 3 early
echo "send 0 2 early" >"$dir/f1"
sleep 1
since 1 early | grep -q '^done send' && fail "request handled before receive was enabled"
cmd 3 enable
for _ in $(seq 100); do since 1 early | grep -q '^done send' && break; sleep 0.05; done
expect 1 early 'text: "<Begin of Message>early<End of Message>"'

# The test service between three daemons.
mark 1 svc
cmd 1 "send 1 1 abc"; cmd 1 "send 2 2 MiXeD"; cmd 1 "send 4 2 ninechars"
cmd 1 "send 3 1 x"; cmd 1 "send 9 1 x"
expect 1 svc 'text: "<BEGIN OF MESSAGE>ABC<END OF MESSAGE>"'
expect 1 svc 'text: "<begin of message>mixed<end of message>"'
expect 1 svc 'reply: status success, errno 0, len 10'
expect 1 svc 'text: "ninechars"'
expect 1 svc 'reply: status handler_error, errno 666, len 0'
expect 1 svc 'reply: status handler_error, errno 95, len 0'
mark 3 svc; cmd 3 "send 0 0 three-to-one"
expect 3 svc 'text: "<Begin of Message>three-to-one<End of Message>"'
grep -qF 'data: "ninechars"' "$dir/log3" || fail "node 3 did not pull the data"
# RPC measurements print their lines.
mark 1 perf; cmd 1 "perf 2 200 100 1 0"
expect 1 perf "Time to send 200 messages with 100 bytes of data using 2 threads is"
cmd 1 "perf 1 1 16000001 1 0"
expect 1 perf "Invalid data length 16000001. Max length 16000000"

# A peer of the other byte order: handshake, converters, error replies.
mark 1 be
peer 4 bigendian "$a1" &
ppid=$!
for _ in $(seq 100); do grep -q READY "$dir/peer.bigendian" 2>/dev/null && break; sleep 0.05; done
cmd 1 "send 3 3 x"
wait $ppid || true
p=$dir/peer.bigendian
grep -q "reply magic F3689038 code 0 version 700 extlen 72" "$p" || fail "handshake reply"
grep -q "item type 2 next 0 chars 02000020 len 72" "$p" || fail "characteristics item"
grep -q "upper reply type 255 id 1 text ABC" "$p" || fail "big-endian echo"
grep -q "get data type 252 for id 2 len 10" "$p" || fail "get data to a big-endian node"
grep -q "data reply type 255 text ninechars" "$p" || fail "data pull"
grep -q "error reply type 253 id 3 code 93" "$p" || fail "unknown version: no 93"
grep -q "error reply type 253 id 4 code 95" "$p" || fail "unknown type: no 95"
expect 1 be 'text: "abc"'                      # printed terminated, nothing after
expect 1 be 'reply: status handler_error, errno 666, len 0'
mark 1 bedump; cmd 1 dump
since 1 bedump | grep -q "^  $a4 .*700  Linux/B" || fail "peer's byte order in the dump"

# The closed connection has its 300-second deadline: the peer is refused
# with code 6 until it is declared failed.
since 1 bedump | grep -qE "failure notification deadline: .* = now \+ (29[0-9]|300) sec" ||
  fail "no 300-second deadline after the peer closed"
# A handshake that stalls holds up no other, and ends at its deadline.
peer 5 stall "$a1" &
spid=$!
for _ in $(seq 100); do grep -q STALLING "$dir/peer.stall" 2>/dev/null && break; sleep 0.05; done
peer 4 hs "$a1"
grep -q "code 6" "$dir/peer.hs" || fail "code 6 while the deadline runs"
grep -q "Kill accepted connection from $a5" "$dir/log1" && fail "the stalled handshake held up another"
for _ in $(seq 100); do grep -q "Kill accepted connection from $a5 : errno 74" "$dir/log1" && break; sleep 0.05; done
grep -q "Kill accepted connection from $a5 : errno 74" "$dir/log1" || fail "the stalled handshake has no deadline"
kill $spid 2>/dev/null || true
# Items beyond the bound of an unknown sender are refused unread.
peer 5 bigext "$a1"
grep -q "closed after 0 s" "$dir/peer.bigext" || fail "16 MB of items awaited: $(cat "$dir/peer.bigext")"
cmd 1 "fail 3"
mark 1 failed; cmd 1 "send 0 3 to-a-failed-node"
expect 1 failed 'reply: status node_failed, errno 233'

# Malformed headers break that connection only.
for m in badmagic oversize; do
  peer 4 "$m" "$a1"
  grep -q "code 0" "$dir/peer.$m" || fail "$m: not accepted"
  grep -q "closed by daemon" "$dir/peer.$m" || fail "$m: connection not broken"
  alive 1 || fail "$m stopped the daemon"
done
mark 1 after; cmd 1 "send 0 1 still-here"
expect 1 after 'status success'

# Refused handshakes: a node not in the list (the list is read again once,
# however often it asks), and one posing as a listed node.
mark 1 unlisted
peer 5 hs "$a1"
peer 5 hs "$a1"
grep -q "code 5" "$dir/peer.hs" || fail "unlisted peer not refused with 5"
[ "$(since 1 unlisted | grep -c "calling refresh_clustfile")" = 1 ] || fail "node list not read once"
# The ordinary user speaking as node 2, and root speaking as node 1 itself,
# are refused before any handshake.
mark 1 unpriv
nobody_peer 2 hs "$a1"
grep -q "closed before the reply" "$dir/peer.hs" || fail "unprivileged port: $(cat "$dir/peer.hs")"
peer 1 hs "$a1" || true
grep -q "closed before the reply" "$dir/peer.hs" || fail "self-connection: $(cat "$dir/peer.hs")"
[ "$(since 1 unpriv | grep -c "Kill accepted connection from .* : errno 13 rc -1")" = 2 ] ||
  fail "impostors not refused: $(since 1 unpriv)"
peer 5 "claim=$a2" "$a1"
grep -q "code 5" "$dir/peer.claim=$a2" || fail "posing peer not refused"
# A listed peer with a wrong to address or an incompatible version.
for mc in "reqmagic 1" "to=$a3 2" "version=699 3" "compat=701 3"; do
  set -- $mc
  peer 2 "$1" "$a1"
  grep -q "code $2" "$dir/peer.$1" || fail "$1: not refused with code $2"
done
alive 1 || fail "refusals stopped the daemon"
mark 2 claim; cmd 2 "send 0 0 two"
expect 2 claim 'status success'

# Replies belong to the connection they come on.
cmd 1 "recover 3"
peer 4 forged "" &
ppid=$!
for _ in $(seq 100); do grep -q LISTENING "$dir/peer.forged" 2>/dev/null && break; sleep 0.05; done
mark 1 forged; cmd 1 "send 0 3 forged"
wait $ppid || true
grep -q "request bytes 100 magic F3689038" "$dir/peer.forged" || fail "100-byte connection request"
expect 1 forged 'text: "<BEGIN OF MESSAGE>FORGED<END OF MESSAGE>"'

# A peer that accepts and never answers the handshake: the send ends.
cmd 1 "fail 3"; cmd 1 "recover 3"
peer 4 silent "" &
ppid=$!
for _ in $(seq 100); do grep -q LISTENING "$dir/peer.silent" 2>/dev/null && break; sleep 0.05; done
mark 1 silent; cmd 1 "send 0 3 anyone"
expect 1 silent 'reply: status node_failed, errno 233'
kill $ppid 2>/dev/null || true

# Whatever a peer answers (here the ordinary user on node 4, on the port
# anyone may bind there), the request fails and the daemon runs on.
for m in refuse=1 refuse=3 refuse=5 refuse=6 hugeitem; do
  cmd 1 "fail 3"; cmd 1 "recover 3"
  nobody_peer 4 "$m" "" &
  ppid=$!
  for _ in $(seq 100); do grep -q LISTENING "$dir/peer.$m" 2>/dev/null && break; sleep 0.05; done
  mark 1 "$m"; cmd 1 "send 0 3 anyone"
  wait $ppid || true
  grep -q "answered" "$dir/peer.$m" || fail "$m: the daemon did not connect"
  expect 1 "$m" 'reply: status node_failed, errno 233'
  alive 1 || fail "$m ended the daemon"
done

# Deadlines: an unreachable host 60 s, a reset connection 300 s, and an
# error that is no network condition stops the daemon at once.
mark 2 to3; cmd 2 "send 0 2 two-to-three"
expect 2 to3 'status success'
cmd 2 "break 2 113"
mark 2 unreach; cmd 2 dump
since 2 unreach | grep -A2 "^  $a3 " | grep -qE "deadline: .* = now \+ (5[0-9]|60) sec" || fail "unreachable: no 60 s"
# Node 3 sees the reset once the break reaches it: its dump is asked again
# until it shows the deadline.
reset_seen=""
for k in $(seq 100); do
  mark 3 reset$k; cmd 3 dump
  since 3 reset$k | grep -A2 "^  $a2 " | grep -qE "deadline: .* = now \+ (29[0-9]|300) sec" && { reset_seen=1; break; }
  sleep 0.1
done
[ -n "$reset_seen" ] || fail "reset: no 300 s"
echo "break 1 107" >"$dir/f1"
for _ in $(seq 100); do alive 1 || break; sleep 0.05; done
alive 1 && fail "ENOTCONN did not stop the daemon"
grep -q "Network error on $a2, Check connectivity" "$dir/log1" || fail "no network-error message"

# A connect from an unlisted address makes the daemon refresh its list; the
# administration script added the peer, so it is accepted.
peer 5 hs "$a2"
grep -q "code 0" "$dir/peer.hs" || fail "peer added by the refresh not accepted"
grep -q "TcpConn::listen_accept: calling refresh_clustfile" "$dir/log2" || fail "no refresh"
grep -q "qxcommon: list rewritten" "$dir/log2" || fail "script's error output not shown"

# Start-up errors of the node list: the message and exit 118.
startup() {  # startup LIST TEXT
  printf "$1" >"$dir/bad"
  local rc=0
  "$nodes" exec "$name" 5 timeout 20 "$vrcnode" -n "$dir/bad" >"$dir/start.out" 2>&1 || rc=$?
  [ "$rc" = 118 ] || fail "start-up with '$1': exit $rc"
  grep -qF -- "$2" "$dir/start.out" || fail "start-up with '$1': no '$2'"
}
startup "" "Empty node list file $dir/bad"
startup "$a1\n$a2\n" "Local host not found in $dir/bad"
startup "$a5\nnosuch-host.invalid\n" "Host 'nosuch-host.invalid' in $dir/bad is not valid."
echo "vrcomm node tests passed"
