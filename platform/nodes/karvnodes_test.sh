#!/usr/bin/env bash
# Checks the node harness: each node has its own name, hosts view, host id,
# /var/karv, /dev and IPC; nodes reach each other over the private bridge
# and nothing else; isolate and rejoin cut and give back a node's link; kill
# on a node reaches only its processes; down removes everything, also after
# the cluster's owner is killed.
set -euo pipefail
nodes=$(dirname "$0")/karvnodes
name=$("$nodes" name kt $$)
export KARVNODES_DIR=$(mktemp -d /tmp/karvnodes-test.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() { "$nodes" down "$name" >/dev/null 2>&1 || true; rm -rf "$KARVNODES_DIR"; }
trap cleanup EXIT

"$nodes" up "$name" 3 >/dev/null
[ "$("$nodes" exec "$name" 2 hostname)" = "$name-n2" ] || fail "host name"
"$nodes" exec "$name" 1 getent hosts "$name-n3" | grep -q "$("$nodes" addr "$name" 3)" || fail "hosts view"
[ "$("$nodes" exec "$name" 1 hostid)" != "$("$nodes" exec "$name" 2 hostid)" ] || fail "host ids equal"
"$nodes" exec "$name" 1 touch /var/karv/mine
"$nodes" exec "$name" 2 test ! -e /var/karv/mine || fail "/var/karv shared"
"$nodes" exec "$name" 1 test -c /dev/null || fail "no /dev/null"
"$nodes" exec "$name" 1 bash -c ': > /dev/qd0'
"$nodes" exec "$name" 2 test ! -e /dev/qd0 || fail "/dev shared"
"$nodes" exec "$name" 1 ipcmk -Q >/dev/null
[ "$("$nodes" exec "$name" 2 ipcs -q | grep -c '^0x' || true)" = 0 ] || fail "IPC shared"
[ "$(ip netns list | grep -c "karv-$name-")" = 3 ] || fail "namespaces"

probe() {  # node I connects to node J's port 6667; prints what J's listener sent
  "$nodes" exec "$name" "$2" python3 -c '
import socket
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
s.bind(("0.0.0.0",6667)); s.listen(); s.settimeout(4)
try:
  c,_=s.accept(); c.sendall(socket.gethostname().encode()); c.close()
except OSError: pass' &
  local srv=$!
  sleep 0.3
  "$nodes" exec "$name" "$1" python3 -c '
import socket,sys
try:
  c=socket.create_connection((sys.argv[1],6667),timeout=1); print(c.recv(64).decode())
except OSError: print("unreachable")' "$name-n$2"
  kill $srv 2>/dev/null || true; wait $srv 2>/dev/null || true
}
[ "$(probe 1 3)" = "$name-n3" ] || fail "node 1 cannot reach node 3"
"$nodes" isolate "$name" 3
[ "$(probe 1 3)" = "unreachable" ] || fail "isolated node reached"
"$nodes" rejoin "$name" 3
[ "$(probe 2 3)" = "$name-n3" ] || fail "rejoined node unreachable"

# A /tmp of its own, with one folder of the machine's /tmp kept visible.
keep=$(mktemp -d /tmp/karvnodes-keep.XXXXXX)
other=$(mktemp /tmp/karvnodes-other.XXXXXX)
touch "$keep/seen"
"$nodes" privtmp "$name" 2 "$keep"
"$nodes" exec "$name" 2 test -e "$keep/seen" || fail "kept folder hidden"
"$nodes" exec "$name" 2 test ! -e "$other" || fail "machine /tmp visible"
"$nodes" exec "$name" 1 test -e "$other" || fail "privtmp reached another node"
rm -rf "$keep" "$other"

# The default node list is the node's own, the same file as the one in its
# /var/karv/etc.
"$nodes" exec "$name" 1 bash -c 'echo 10.0.0.1 > /var/karv/etc/cluster.nodes'
[ "$("$nodes" exec "$name" 1 cat /etc/cluster.nodes)" = 10.0.0.1 ] || fail "node list not the node's"
[ -z "$("$nodes" exec "$name" 2 cat /etc/cluster.nodes)" ] || fail "node list shared"
# A /usr of its own: the machine's programs stay, the installation directory
# is the node's, and exec finds its programs first.
"$nodes" usrview "$name" 1
"$nodes" exec "$name" 1 bash -c 'mkdir -p /usr/ovk/karv/bin && printf "#!/bin/sh\necho mine\n" > /usr/ovk/karv/bin/karvprobe && chmod 755 /usr/ovk/karv/bin/karvprobe'
[ "$("$nodes" exec "$name" 1 karvprobe)" = mine ] || fail "installed program not on PATH"
"$nodes" exec "$name" 1 test -x /usr/bin/env || fail "machine's /usr hidden"
"$nodes" exec "$name" 2 test ! -e /usr/ovk/karv || fail "installation directory shared"
[ ! -e /usr/ovk/karv/bin/karvprobe ] || fail "installation reached the machine"
# The programs lie in the node's /var/karv, not in the view's tmpfs.
"$nodes" exec "$name" 1 bash -c '[ "$(stat -f -c %T /usr/ovk/karv)" = "$(stat -f -c %T /var/karv)" ] &&
  [ -x /var/karv/.install/bin/karvprobe ]' || fail "installation directory in the view's memory"
"$nodes" usrview "$name" 1
[ "$("$nodes" exec "$name" 1 karvprobe)" = mine ] || fail "a second usrview lost the installation"

# A pid that a node's file names can, once its process has ended, be given
# to any process of the machine: kill on a node reaches only the node's own.
sleep infinity &
stranger=$!
"$nodes" exec "$name" 2 bash -c "kill -TERM $stranger || kill -KILL -- -$stranger" 2>/dev/null &&
  fail "kill on a node reached a process outside it"
kill -0 "$stranger" || fail "a process outside the node ended"
kill "$stranger"; wait "$stranger" 2>/dev/null || true
[ "$("$nodes" exec "$name" 2 bash -c 'sleep infinity & p=$!; kill -0 $p && kill -KILL $p && echo ended')" = ended ] ||
  fail "kill on a node missed the node's own process"

"$nodes" up "$name" 1 2>/dev/null && fail "second up of one name accepted"
"$nodes" down "$name"
[ "$(ip netns list | grep -c "$name" || true)" = 0 ] || fail "namespaces left"
[ ! -e "$KARVNODES_DIR/$name" ] || fail "state left"

# A node's link is named from the cluster's name and the node's number, and
# the kernel takes at most 15 characters: a name too long for the node count
# is refused before anything is made, and the names handed out here fit the
# largest cluster.
long=${name}x; long=${long:0:8}
err=$("$nodes" up "$long" 10 2>&1 >/dev/null) && { "$nodes" down "$long"; fail "name $long accepted for 10 nodes"; }
[[ $err == *"too long for 10 nodes"*"veth-$long-10"* ]] || fail "refusal of a long name says: $err"
[ ! -e "$KARVNODES_DIR/$long" ] && ! ip netns list | grep -q "$long" || fail "a refused up left state"
"$nodes" up "$name" 32 >/dev/null || fail "a harness name failed at 32 nodes"
[ "$("$nodes" exec "$name" 32 hostname)" = "$name-n32" ] || fail "host name of node 32"
"$nodes" down "$name"

# A cluster whose owner is killed ends with it, with its node processes.
sleep infinity &
owner=$!
KARVNODES_OWNER=$owner "$nodes" up "$name" 1 >/dev/null
"$nodes" exec "$name" 1 bash -c 'setsid sleep infinity </dev/null >/dev/null 2>&1 &'
kill -KILL "$owner"; wait "$owner" 2>/dev/null || true
end=$((SECONDS + 20))
while [ -e "$KARVNODES_DIR/$name" ] || ip netns list | grep -q "karv-$name-"; do
  [ $SECONDS -ge $end ] && fail "cluster left after its owner was killed"
  sleep 0.2
done
echo "karvnodes: all checks passed"
