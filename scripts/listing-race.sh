#!/usr/bin/env bash
# Listings across nodes at length (as root): node 2 lists with ls -laR
# SCANS times (default 2000) a tree whose directories and files node 1
# makes and removes all the while; any error but ENOENT fails.
# KARV_SKIP_BUILD=1 and KARV_BUILD as for cluster-up.sh.
#   scripts/listing-race.sh [SCANS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$top/build}
[ "${KARV_SKIP_BUILD:-}" = 1 ] || "$top/scripts/build.sh" >/dev/null
"$top/fs/names/mount_listing_race_test.sh" "$top/platform/nodes/karvnodes" \
  "$build/platform/host/karvhost" "$build/karvd/karvd" "$build/platform/groupsvc/zupts" \
  "$top" "${1:-2000}"
