#!/usr/bin/env bash
# Many kill cycles of a writer's node on three nodes (as root): builds if
# needed, then kills node 2's daemon, and its host, CYCLES times each while
# nodes 1 and 3 hold its files' names, and checks that every acknowledged
# file reads back on every node.  Prints the seconds of each cycle to the
# recovery and to the survivors' reads.
#   scripts/kill-cycles.sh [CYCLES [FILES]]    (defaults 35 40)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$top/build}
cycles=${1:-35} files=${2:-40}
"$top/scripts/build.sh" >/dev/null
for what in daemon host; do
  "$top/fs/mnode/mount_kill_cycle_test.sh" "$top/platform/nodes/karvnodes" \
    "$build/platform/host/karvhost" "$build/karvd/karvd" "$build/platform/groupsvc/zupts" \
    "$top" "$cycles" "$what" "$files"
done
