#!/usr/bin/env bash
# Who may speak to the daemons: two daemons of cluster type LC with their
# group services in node namespaces, and an ordinary user (nobody) on the
# nodes who speaks RPC as a node, greets a group service as a node, and
# answers a root command program's call-back first.  Each is refused; the
# daemons, their membership and the command go on as before.
#   karvd_access_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
bin=$(cd "$(dirname "$karvd")/../cfgmgr" && pwd)
name=$("$nodes" name kx $$)
gsport=6670   # the group services' port
. "$src/quintal/karvd_test_lib.sh"
speak=$(cat <<'PY'
# speak.py MODE ADDR PORT [ARG]: one exchange as an impostor, what it saw on
# standard output.  hello: a group-services greeting as node ARG; callback:
# a call-back hello for pid ARG and a final result 0; silent: connect, say
# nothing for 20 s.
import socket, struct, sys, time
mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
try:
    s = socket.create_connection((host, port), timeout=10)
    if mode == "silent":
        print("SILENT", flush=True)
        time.sleep(20)
        sys.exit(0)
    if mode == "hello":
        body = struct.pack(">BHQ", 40, int(sys.argv[4]), 1)
        s.sendall(struct.pack(">I", len(body)) + body)
    else:
        hello = struct.pack(">BB6xii", 3, 0, 0, int(sys.argv[4]))
        s.sendall(hello + struct.pack(">BB6xii", 3, 11, 0, int(sys.argv[4])))
    print("closed" if s.recv(64) == b"" else "answered")
except (ConnectionResetError, BrokenPipeError):
    print("closed")
except socket.timeout:
    print("kept open")
PY
)

karvd_nodes_up 2
# The scripted peers in each node's own /tmp, where the ordinary user reads them.
tools=/tmp/access-tools
for i in 1 2; do
  on "$i" "mkdir -m 755 $tools && cat > $tools/speak.py && cp '$src/classes/vrcomm/vrcpeer.py' $tools/" <<<"$speak"
done
a1=$("$nodes" addr "$name" 1) a2=$("$nodes" addr "$name" 2)
start_first
wait_on 1 "grep -q 'Cluster type: .LC.' /tmp/d.err" || fail "node 1: no cluster type"
start 2
for i in 1 2; do
  wait_on "$i" "grep -q 'karvd ready' /tmp/d.out" 60 || fail "node $i: no 'karvd ready'"
done

# as_nobody I COMMAND: COMMAND on node I as the ordinary user; its output.
as_nobody() { on "$1" "cd / && setpriv --reuid=65534 --regid=65534 --clear-groups $2 2>&1" || true; }
lines() { on "$1" "grep -c -- '$2' $3 || true"; }
alive() { on "$1" "[ ! -e /tmp/d.rc ] && kill -0 \$(pgrep -P \$(cat /tmp/d.pid) karvd)"; }

# The harness's /usr view is the node's own, and no ordinary user's.
out=$(as_nobody 1 "touch /usr/ovk/karv/x /usr/x")
on 1 "[ ! -e /usr/x ] && [ ! -e /usr/ovk/karv/x ]" || fail "the ordinary user wrote into /usr: $out"

# RPC as node 2, and as node 1 itself, from a port anyone may bind: refused
# before the handshake, and node 2's own connection stays.
accepted=$(lines 1 "Accepted and connected" /tmp/d.err)
for from in "2 $a2" "1 $a1"; do
  set -- $from
  out=$(as_nobody "$1" "timeout 20 python3 $tools/vrcpeer.py hs $2 $a1")
  [[ $out == *"closed before the reply"* ]] || fail "RPC from node $1 as nobody: $out"
done
# Even root's privileged port may not claim the receiving node itself.
out=$(on 1 "timeout 20 python3 $tools/vrcpeer.py hs $a1 $a1 2>&1" || true)
[[ $out == *"closed before the reply"* ]] || fail "a self-connection was taken: $out"
[ "$(lines 1 "Accepted and connected" /tmp/d.err)" = "$accepted" ] || fail "node 1 took a connection"

# A greeting on the group-services port as node 2, from node 2's address.
lost=$(lines 1 "lost node 2" /tmp/zupts.log)
out=$(as_nobody 2 "timeout 20 python3 $tools/speak.py hello $a1 $gsport 2")
[ "$out" = closed ] || fail "group-services hello as nobody: $out"
wait_on 1 "grep -q 'refused a peer connection from .* port' /tmp/zupts.log" 10 ||
  fail "group service 1 did not refuse the greeting"
# Well past the heartbeat time-out, node 2 is still a member.
sleep 3
[ "$(lines 1 "lost node 2" /tmp/zupts.log)" = "$lost" ] || fail "the greeting cost node 2 its membership"

# A root command's call-back listener, while its daemon is held: the
# ordinary user connects first, silent or with a forged final result.
kill -STOP "$(dpid 1)"
on 1 "rm -f /tmp/cb.rc; setsid -f sh -c '$bin/vrchmgr > /tmp/cb.out 2>&1; echo \$? > /tmp/cb.rc'"
wait_on 1 "ss -ltnp | grep -q vrchmgr" 10 || { kill -CONT "$(dpid 1)"; fail "no call-back listener"; }
port=$(on 1 "ss -ltnp | grep vrchmgr | awk '{print \$4}' | sed 's/.*://'")
pid=$(on 1 "ss -ltnp | grep vrchmgr | sed 's/.*pid=\([0-9]*\).*/\1/'")
as_nobody 1 "timeout 30 python3 $tools/speak.py silent $a1 $port" >/dev/null &
silent=$!
out=$(as_nobody 1 "timeout 20 python3 $tools/speak.py callback $a1 $port $pid")
kill -CONT "$(dpid 1)"
[ "$out" = closed ] || fail "forged call-back: $out"
wait_on 1 "[ -s /tmp/cb.rc ]" 30 || fail "the command hung"
kill "$silent" 2>/dev/null || true
[ "$(on 1 'cat /tmp/cb.rc')" = 22 ] || fail "command status $(on 1 'cat /tmp/cb.rc /tmp/cb.out')"
on 1 "grep -qxF 'Device argument is missing.' /tmp/cb.out" || fail "command output: $(on 1 'cat /tmp/cb.out')"

# Both daemons run on, and RPC between them still works.
alive 1 || fail "node 1 ended"
alive 2 || fail "node 2 ended"
on 2 "$bin/vrlsmgr" >/dev/null || fail "a forwarded command failed after the refusals"
echo "karvd access test passed"
