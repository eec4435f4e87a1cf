#!/usr/bin/env bash
# Two-node operation on two nodes of the node harness: cluster type LC with
# single-node quorum, each node with its group service and karvqnode, the
# two disk files of the cluster's disk folder as the shared disks.  Checks:
# a node alone waits a minute for its partner, becomes a single node and is
# ready; the partner's join makes the pair active; the survivor of a killed
# partner writes its fence descriptor on both disks; a node that starts
# alone later finds itself fenced out and waits; ActivateSingleNode ends the
# wait and the fence, refused on every disk, shuts it down; the partner's
# return releases the wait and clears the descriptors.
#   twonode_nodes_test.sh KARVQNODE ZUPTS KARVSYSLOGD SOURCE_DIR
set -euo pipefail
qnode=$(realpath "$1")
zupts=$(realpath "$2")
syslogd=$(realpath "$3")
src=$(realpath "$4")
name=$("$src/platform/nodes/karvnodes" name tn $$)
. "$src/quintal/qnode_test_lib.sh"
disks=$KARVNODES_DIR/$name/disks

# bytes DISK OFFSET N: N bytes of the disk in hexadecimal.
bytes() { od -An -v -tx1 -j"$2" -N"$3" "$disks/$1" | tr -d ' \n'; }
text_of() { dd if="$disks/$1" bs=1 skip=1596 count=60 2>/dev/null | tr -d '\0'; }

qnodes_up 2
for d in d1 d2; do truncate -s 1M "$disks/$d"; done
# Every node program: single-node quorum, the two disks shared.
two() { start "$1" "-s -D $disks/d1,$disks/d2 ${2:-}"; }
newlog() { [ -e "$work/q$1.log" ] && mv "$work/q$1.log" "$work/q$1-$SECONDS.log"; true; }

# Node 1 alone: a minute of waiting for the partner, then a single node.
t0=$SECONDS
two 1
wait_for 1 "Wait 60 seconds for partner to join" 20
wait_for 1 "Waiting for partner node\.\.\. " 80
wait_for 1 "KarvGrApprCb: .*request ZU_PT_STATE_VALUE_CHANGE .*current Single Node Mode" 20
wait_for 1 "^karvd ready" 10
[ $((SECONDS - t0)) -ge 55 ] || fail "node 1 was a single node after $((SECONDS - t0)) s"

# The partner joins: both active; the console command is refused.
two 2
wait_for 2 "^karvd ready"
wait_for 1 "KarvGrApprCb: .*request ZU_PT_JOIN .*current Active"
cmd 2 activate
grep -q "karvadm ActivateSingleNode works only in SINGLENODE state." "$work/q2.log" || fail "activate not refused"

# The partner killed while active: the survivor fences both disks.
kill -KILL "$(qpid 2)"
wait_for 1 "^recovery: fence rc 0$"
for d in d1 d2; do
  # Magic, version 1, length 540; the fencing node's id is node 1's: 1.
  [ "$(bytes $d 1536 12)" = d3938578000000010000021c ] || fail "disk $d: $(bytes $d 1536 20)"
  [ "$(bytes $d 1552 4)" = 00000001 ] || fail "disk $d: id $(bytes $d 1552 4)"
  text_of $d | grep -q "^FENCEDESCRIPTOR WRITTEN by node $("$nodes" addr "$name" 1) of Zelt at " || fail "disk $d text"
done
wait_for 1 "KarvGrApprCb: .*request ZU_PT_FAILURE_LEAVE .*current Single Node Mode"

# Both gone, node 2 starts alone: fenced out, it waits for its partner.
kill -KILL "$(qpid 1)"
newlog 2
two 2 "-T 200"
wait_for 2 "^karvd ready"
cmd 2 mount
wait_for 2 "Some disks are fenced out.  Waiting for the partner node"
wait_for 2 "issue 'qxclearfence' to activate this node."
# ActivateSingleNode ends the wait; the partner's disks are not taken.
cmd 2 activate
wait_for 2 "Activated the thread waiting for ACTIVE state."
wait_for 2 "is fenced by the partner node"
wait_for 2 "Lost quorum. Shutting down the daemon"
wait_for 2 "^exit 116$"
for d in d1 d2; do [ "$(bytes $d 1552 4)" = 00000001 ] || fail "disk $d taken"; done
end=$((SECONDS + 10))
until grep -q "672" "$work/syslog2.log"; do
  [ $SECONDS -ge $end ] && fail "no error-log entry of the failed fence"
  sleep 0.1
done

# Again alone and waiting; the partner's return releases it and clears.
newlog 2
two 2 "-T 200"
wait_for 2 "^karvd ready"
cmd 2 mount
wait_for 2 "Some disks are fenced out."
newlog 1
two 1 "-T 200"
wait_for 1 "^karvd ready"
wait_for 2 "^mount: fence rc 0$"
for d in d1 d2; do
  [ "$(bytes $d 1536 60 | tr -d 0)" = "" ] || fail "disk $d not cleared"
  text_of $d | grep -q "^FENCE descriptor cleared by node $("$nodes" addr "$name" 2) of Zelt " || fail "disk $d cleared text"
done
echo "two-node test passed"
