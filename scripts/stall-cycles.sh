#!/usr/bin/env bash
# Many rounds of pauses shorter than the failure timeouts (as root): builds
# if needed, then runs the stall test's rounds (cfgmgr/karvd_stall_test.sh)
# on NODES nodes: one node's group service, host and daemon stopped for
# SECONDS and let go on, then every node at once, in turn.  With more than
# four nodes the page pool is 64M unless KARV_STALL_POOL says otherwise.
#   scripts/stall-cycles.sh [NODES [ROUNDS [SECONDS]]]    (defaults 3 20 1.5)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$top/build}
n=${1:-3} rounds=${2:-20} secs=${3:-1.5}
[ "$n" -le 4 ] || export KARV_STALL_POOL=${KARV_STALL_POOL:-64M}
[ "${KARV_SKIP_BUILD:-}" = 1 ] || "$top/scripts/build.sh" >/dev/null
"$top/cfgmgr/karvd_stall_test.sh" "$top/platform/nodes/karvnodes" \
  "$build/platform/host/karvhost" "$build/karvd/karvd" "$build/platform/groupsvc/zupts" \
  "$top" "$n" "$rounds" "$secs"
