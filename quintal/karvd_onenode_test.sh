#!/usr/bin/env bash
# A cluster of one node of cluster type LC that runs its own group service
# and is its only quorum node: the daemon is ready as quickly as in a larger
# cluster, and an orderly shutdown ends it with 0.
#   karvd_onenode_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
name=$("$nodes" name ko $$)
quorum_list="1"
. "$src/quintal/karvd_test_lib.sh"
karvd_nodes_up 1

start 1
wait_on 1 "grep -q 'karvd ready' /tmp/d.out" 30 || fail "node 1: no 'karvd ready'"
on 1 "grep -q 'view: 1; leader 1' /tmp/zupts.log" || fail "group service: no view of its own"
kill -TERM "$(dpid 1)"
wait_on 1 "[ -s /tmp/d.rc ]" 60 || fail "node 1 did not end"
[ "$(on 1 'cat /tmp/d.rc')" = 0 ] || fail "node 1 ended with $(on 1 'cat /tmp/d.rc')"
echo "karvd one-node cluster test passed"
