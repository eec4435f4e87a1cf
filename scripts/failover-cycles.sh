#!/usr/bin/env bash
# Many rounds of a node's daemon killed while the other two of three nodes
# write, fsync and list (as root): builds if needed, then runs the failover
# test's rounds (cfgmgr/karvd_failover_test.sh) over all its kinds in
# turn: a node that manages nothing, fs1's manager moved there first, the
# manager where it is, the cluster manager, and the manager during a
# restripe and during a disk deletion.  Prints each round's longest pause
# of the survivors.
#   scripts/failover-cycles.sh [ROUNDS [KINDS]]    (defaults 60, all kinds)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$top/build}
rounds=${1:-60}
[ "${KARV_SKIP_BUILD:-}" = 1 ] || "$top/scripts/build.sh" >/dev/null
"$top/cfgmgr/karvd_failover_test.sh" "$top/platform/nodes/karvnodes" \
  "$build/platform/host/karvhost" "$build/karvd/karvd" "$build/platform/groupsvc/zupts" \
  "$top" "$rounds" ${2:+"$2"}
