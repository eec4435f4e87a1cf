#!/usr/bin/env bash
# A FUSE session of the host's mount service serves a mount inside a node of
# the node harness (its own mount namespace and /dev): the module's mount,
# statistics and both unmount phases, run by the module's in-process tests.
#   mount_nodes_test.sh KARVNODES MODULE_TESTS
set -euo pipefail
nodes=$1 tests=$2
name=$("$nodes" name mt $$)
export KARVNODES_DIR=$(mktemp -d /tmp/karv-mount-test.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
cleanup() { "$nodes" down "$name" >/dev/null 2>&1 || true; rm -rf "$KARVNODES_DIR"; }
trap cleanup EXIT

"$nodes" up "$name" 1 >/dev/null
"$nodes" exec "$name" 1 bash -c "[ -c /dev/fuse ]" ||
  { echo "FAIL: no /dev/fuse on the node" >&2; exit 1; }
"$nodes" exec "$name" 1 "$tests" --gtest_filter='SessionFixture.*' >/dev/null ||
  { echo "FAIL: the FUSE session on the node" >&2; exit 1; }
# The mount was the node's own: the machine never saw it.
! grep -q "karv-mnt-" /proc/self/mounts || { echo "FAIL: a mount left on the machine" >&2; exit 1; }
echo "ok"
