#!/usr/bin/env bash
# The operator's scripts: scripts/cluster-up.sh makes a two-node and a
# one-node cluster with group services from one build tree, every node finds the installed
# programs on its PATH, and scripts/cluster-down.sh removes it all.
#   cluster_scripts_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(realpath "$1")
export KARV_BUILD=$(realpath "$2") KARV_SKIP_BUILD=1
export KARVNODES_DIR=$(mktemp -d /tmp/cluster-scripts.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
nodes=$src/platform/nodes/karvnodes
name=cs$(( $$ % 100000 ))
fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() { "$nodes" down "$name" >/dev/null 2>&1 || true; rm -rf "$KARVNODES_DIR"; }
trap cleanup EXIT
on() { "$nodes" exec "$name" "$1" bash -c "$2"; }

out=$(bash "$src/scripts/cluster-up.sh" "$name" 2 2>&1) || fail "cluster-up: $out"
for i in 1 2; do
  grep -q "^node $i ($name-n$i): karvd ready (pid [0-9]*)$" <<<"$out" || fail "node $i not ready: $out"
done
# The daemon's lines reach its output as they happen, not when it ends.
on 1 'grep -q "Successfully subscribed to allAdapterMembership group" /var/karv/gen/karvd.out' ||
  fail "daemon output held back: $(on 1 'cat /var/karv/gen/karvd.out')"
# Commands run on a node find the installed programs; the console's
# dump shows both nodes, the group services' state and the manager.
[ "$(on 2 'command -v karvadm')" = /usr/ovk/karv/bin/karvadm ] || fail "karvadm not on PATH"
dump=$(on 2 'karvadm dump cfgmgr')
grep -q "^  2 nodes in the cluster$" <<<"$dump" || fail "dump cfgmgr: $dump"
grep -q "Group State:Active" <<<"$dump" || fail "no group-services state: $dump"
grep -q "^Cluster configuration manager is .* (other node)" <<<"$dump" || fail "no manager: $dump"
on 1 'vrlsmgr' || fail "vrlsmgr on node 1"
rc=0; on 1 'karvadm dump bogus' >/dev/null 2>&1 || rc=$?
[ $rc = 22 ] || fail "karvadm dump bogus exited $rc"
on 1 '[ -u /usr/ovk/karv/bin/vrlssnapshot ] && [ ! -u /usr/ovk/karv/bin/vrdf ]' ||
  fail "set-uid bits: $(on 1 'ls -l /usr/ovk/karv/bin')"
# The node list that the daemon read is the scripts' default one.
[ "$(on 1 'wc -l < /etc/cluster.nodes')" = 2 ] || fail "node list: $(on 1 'cat /etc/cluster.nodes')"
[ "$(on 1 '/usr/ovk/karv/bin/qxnodelist')" = /etc/cluster.nodes ] || fail "scripts' node list"

out=$(bash "$src/scripts/cluster-down.sh" "$name" 2>&1) || fail "cluster-down: $out"
for i in 1 2; do
  grep -q "^node $i: karvd exit code [0-9]" <<<"$out" || fail "node $i did not stop: $out"
done
grep -qx "cluster $name: stopped" <<<"$out" || fail "cluster-down: $out"
[ -z "$("$nodes" list)" ] || fail "cluster left: $("$nodes" list)"

# A one-node cluster with group services is ready on its own.
out=$(bash "$src/scripts/cluster-up.sh" "$name" 1 2>&1) || fail "cluster-up 1: $out"
grep -q "^node 1 ($name-n1): karvd ready (pid [0-9]*)$" <<<"$out" || fail "lone node not ready: $out"
grep -q "Group State:Active" <<<"$(on 1 'karvadm dump cfgmgr')" || fail "lone node's group state"
bash "$src/scripts/cluster-down.sh" "$name" >/dev/null 2>&1 || fail "cluster-down 1"
[ -z "$("$nodes" list)" ] || fail "cluster left: $("$nodes" list)"
echo "cluster scripts: all checks passed"
