#!/usr/bin/env bash
# Rounds of many nodes writing at once, files removed between rounds (as
# root): builds if needed, then has each of NODES nodes write MIB MiB per
# round for ROUNDS rounds on two disks of DISK_SIZE, each writer removing its
# file after the round.  Fails on a round that ended short (ENOSPC) and on
# df figures that still differ between the nodes 120 s after the last
# removes; prints each round's seconds and how long df took to agree.
#   scripts/space-rounds.sh [NODES [ROUNDS [MIB [DISK_SIZE]]]]    (defaults 16 14 64 1G)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$top/build}
"$top/scripts/build.sh" >/dev/null
"$top/fs/alloc/space_rounds.sh" "$top/platform/nodes/karvnodes" \
  "$build/platform/host/karvhost" "$build/karvd/karvd" "$build/platform/groupsvc/zupts" \
  "$top" "${1:-16}" "${2:-14}" "${3:-64}" "${4:-1G}"
