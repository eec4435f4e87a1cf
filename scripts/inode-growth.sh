#!/usr/bin/env bash
# The inode map's growth at full size (as root): two and three nodes each
# make their share of FILES (default 50000) files at once, on fs1 after
# vrchfs -F and on an fs1 made with vrcrfs -N, each on two disks whose first
# allocation of inodes holds fewer; every daemon must live and df -i agree
# on every node.  KARV_SKIP_BUILD=1 and KARV_BUILD as for cluster-up.sh.
#   scripts/inode-growth.sh [FILES]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$top/build}
files=${1:-50000}
[ "${KARV_SKIP_BUILD:-}" = 1 ] || "$top/scripts/build.sh" >/dev/null
run() {
  echo "== $1 nodes, $files files, $2 (max $3, disks of $4)"
  "$top/fs/alloc/mount_inode_growth_test.sh" "$top/platform/nodes/karvnodes" \
    "$build/platform/host/karvhost" "$build/karvd/karvd" "$build/platform/groupsvc/zupts" \
    "$top" "$1" "$files" "$2" "$3" "$4"
}
# Disks of 256M: a first allocation of 32768 inodes, room for about 61000.
for n in 2 3; do
  run "$n" F 60000 256M
  run "$n" N 60000 256M
done
