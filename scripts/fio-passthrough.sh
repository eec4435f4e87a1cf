#!/usr/bin/env bash
# The data path against a FUSE pass-through: starts a one-node cluster, makes
# file system fs1 over four file disks and mounts it on /mnt/fs1, builds
# libfuse's passthrough_ll example and mounts it on /mnt/pt over the
# directory that holds the file disks, then runs scripts/fio-bench.sh on
# both in one run (sequential 1 MiB read and write, random 4 KiB read and
# write) and prints both figures and their ratio.  The pass-through runs
# with cache=never, so that neither side reads through the Linux page cache
# of the FUSE mount (the karv mount never does).  A benchmark, not a test.
#   scripts/fio-passthrough.sh [SIZE [SECONDS [DISK_SIZE]]]     (as root)
# KARV_BENCH_CLUSTER names the cluster (default fb and a number);
# KARV_BENCH_KEEP=1 leaves it running; KARV_BUILD and KARV_SKIP_BUILD go to
# scripts/cluster-up.sh (another build tree, e.g. of an earlier commit).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-256m}
secs=${2:-10}
disk_size=${3:-2G}
name=${KARV_BENCH_CLUSTER:-fb$(( $$ % 100000 ))}
nodes=$top/platform/nodes/karvnodes
examples=/usr/share/doc/libfuse3-dev/examples
die() { echo "fio-passthrough: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "must run as root"
[ -f "$examples/passthrough_ll.c" ] || die "no $examples/passthrough_ll.c (package libfuse3-dev)"

work=$(mktemp -d /tmp/fio-passthrough.XXXXXX)
on() { "$nodes" exec "$name" 1 bash -c "$1"; }
finish() {
  on "umount /mnt/pt 2>/dev/null; umount /mnt/fs1 2>/dev/null; true" >/dev/null 2>&1 || true
  [ "${KARV_BENCH_KEEP:-}" = 1 ] || "$top/scripts/cluster-down.sh" "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT
cc -O2 -Wall -o "$work/passthrough_ll" "$examples/passthrough_ll.c" \
  $(pkg-config fuse3 --cflags --libs) || die "building passthrough_ll failed"

"$top/scripts/cluster-up.sh" --no-fs "$name" >/dev/null

dir=/var/karv/disks
paths="" descs=""
for i in 1 2 3 4; do
  paths+="${paths:+;}$dir/d$i:file"
  descs+="${descs:+;}$dir/d$i:file:512:$i:1:1"
done
on "mkdir -p $dir /mnt/fs1 /mnt/pt && truncate -s $disk_size $dir/d1 $dir/d2 $dir/d3 $dir/d4 &&
  echo 'fs1 rw,disks=$paths /mnt/fs1' > /var/karv/etc/filesystems &&
  PATH=/usr/ovk/karv/bin:\$PATH vrcrfs fs1 -d '$descs' >/dev/null &&
  PATH=/usr/ovk/karv/bin:\$PATH karvmount M:fs1" || die "making or mounting fs1 failed"
on "grep -q ' /mnt/fs1 ' /proc/mounts" || die "fs1 is not mounted on /mnt/fs1"
on "'$work/passthrough_ll' -o source=$dir,cache=never /mnt/pt" || die "passthrough_ll did not mount"
on "KARV_BENCH_REFERENCE='passthrough_ll -o cache=never over $dir' \
  '$top/scripts/fio-bench.sh' /mnt/fs1 /mnt/pt $size $secs"
