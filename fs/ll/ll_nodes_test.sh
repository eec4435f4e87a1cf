#!/usr/bin/env bash
# The metadata files' service between node namespaces: two llnode daemons
# share one file system on a disk file; node 1 (node address 0) is its
# manager.  Range and set locks hold the other node's record writes, the
# lock query on open installs a lock it missed, a moved block reaches the
# other node's cached record address, updates from a node that is not the
# manager are ignored, and malformed payloads get errors.
#   ll_nodes_test.sh LLNODE KARVNODES
set -euo pipefail
llnode=$1
nodes=$2
name=$("$nodes" name ll $$)
export KARVNODES_DIR=$(mktemp -d /tmp/ll-nodes-test.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
prog=$llnode ready="llnode ready" n=2
. "$(dirname "$0")/../../tm/nodes_test_lib.sh"
nodes_up
for i in 1 2; do start $i; done

cmd 1 "create 8";  has "create rc 0" "create"
da=$(sed -n 's/^inode0 //p' "$dir/out")
cmd 2 "open $da";  has "open rc 0" "open on node 2"

# A migrating range lock marks the blocks and holds node 2's writes inside
# the range; lockTo itself is outside.
cmd 1 "lock 2 4 migrate"; has "lock rc 0" "migrating range lock"
cmd 2 "state";     has "state range 0 2 4 set -1 0 migrating 2 4" "range and marks on node 2"
cmd 2 "write 4";   has "write 4 rc 0" "write of lockTo"
cmd 2 "write 1";   has "write 1 rc 0" "write below the range"
waiting 2 "write 2" "write in the range"
cmd 1 "unlock 2 4"; has "unlock rc 0" "range unlock"
answered 2 "write 2 rc 0" "write after the unlock"
cmd 2 "state";     has "state range -1 0 0 set -1 0 migrating 0 0" "marks cleared"

# A plain range lock marks no blocks.
cmd 1 "lock 3 5";  has "lock rc 0" "range lock"
cmd 2 "state";     has "state range 0 3 5 set -1 0 migrating 0 0" "range without marks"
cmd 1 "unlock 3 5"; has "unlock rc 0" "range unlock"

# A set lock that node 2 misses while its file is closed reaches it through
# the query on open.
cmd 2 "close"
cmd 1 "lockset 6 1"; has "lockset rc 0" "set lock"
cmd 2 "state";     has "state: not open, mask 1" "request counted on node 2"
cmd 2 "open $da";  has "open rc 0" "reopen"
cmd 2 "state";     has "set 0 2 6 1" "set installed by the query"
cmd 2 "write 5";   has "write 5 rc 0" "write outside the set"
waiting 2 "write 6" "write of a locked record"
cmd 1 "unlockset 6 1"; has "unlockset rc 0" "set unlock"
answered 2 "write 6 rc 0" "write after the set unlock"

# A moved block: node 2's cached record address follows it.
cmd 2 "write 3";   has "write 3 rc 0" "write record 3"
cmd 2 "read 3";    has "read 3 rc 0 byte 3" "read before the move"
cmd 2 "addr 3";    has "addr 3 " "cached address"
grep -q "addr 3 3:7000" "$dir/out" && fail "already at the new address"
cmd 1 "move 3 3:7000"; has "move rc 0 unlock 0" "move"
cmd 2 "addr 3";    has "addr 3 3:7000" "cached address refreshed"
cmd 2 "read 3";    has "read 3 rc 0 byte 3" "read after the move"
cmd 1 "addr 3";    has "addr 3" "manager's address"

# An update from a node that is not the manager: success, no change.
cmd 2 "read 5";    has "read 5 rc 0" "cache record 5 on node 2"
cmd 1 "read 5";    has "read 5 rc 0" "cache record 5 on node 1"
cmd 1 "addr 5";    before=$(grep '^addr 5' "$dir/out")
cmd 2 "fakeupd 0 5 3:9000"; has "send type 0 status success err 0" "update from node 2"
cmd 1 "addr 5";    has "$before" "update ignored"
cmd 1 "read 5";    has "read 5 rc 0 byte 5" "the pointer unchanged"

# Malformed payloads get errors and the manager lives on.
cmd 2 "send 0 3 -";   has "status handler_error err 22" "empty lock message"
# Lock messages: file system 1:2, inode 0, node 0, a lock of set size S.
lk() { printf '01000000020000000000000000000000000000000000000000000000%s0000000000000000' "$1"; }
cmd 2 "send 0 3 $(lk 01000000)05000000"; has "status handler_error err 130" "lock from a non-manager"
cmd 2 "send 0 3 $(lk ffffff7f)05000000"; has "status handler_error err 22" "set size past the payload"
cmd 2 "send 0 3 $(lk feffffff)05000000"; has "status handler_error err 22" "range without its two records"
cmd 2 "send 0 0 01000000020000000000000000000000000000000000000011"; has "err 22" "short update"
cmd 2 "send 0 4 0100"; has "err 22" "short query"
cmd 1 "state";        has "state range -1 0 0 set -1 0" "manager still serving"
for i in 1 2; do echo quit >"$dir/f$i"; done
echo "ll nodes test passed"
