#!/usr/bin/env bash
# Many rounds of a node's daemon killed while the other two of three nodes
# write, fsync and list (as root): builds if needed, then runs the failover
# test's rounds (cfgmgr/karvd_failover_test.sh) over all its kinds in
# turn: a node that manages nothing, fs1's manager moved there first, the
# manager where it is, the cluster manager, the manager during a restripe
# and during a disk deletion, and the cluster manager once fs1's manager
# is moved there too.  Prints each round's longest pause of the survivors.
# The test's settings (KARV_FAILOVER_UID, _DISK_SIZE, _FILL, _BEFORE,
# _CRFS, _CFG) pass through; e.g. the node that manages both killed ten
# times on disks that fill up:
#   KARV_FAILOVER_FILL=1 KARV_FAILOVER_DISK_SIZE=40M KARV_FAILOVER_BEFORE=300 \
#     scripts/failover-cycles.sh 10 both
#   scripts/failover-cycles.sh [ROUNDS [KINDS]]    (defaults 60, all kinds)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$top/build}
rounds=${1:-60}
[ "${KARV_SKIP_BUILD:-}" = 1 ] || "$top/scripts/build.sh" >/dev/null
"$top/cfgmgr/karvd_failover_test.sh" "$top/platform/nodes/karvnodes" \
  "$build/platform/host/karvhost" "$build/karvd/karvd" "$build/platform/groupsvc/zupts" \
  "$top" "$rounds" ${2:+"$2"}
