#!/usr/bin/env bash
# The file system against a FUSE pass-through: starts a one-node cluster,
# makes file system fs1 over two file disks on the node's tmpfs and mounts
# it on /mnt/fs1, builds libfuse's passthrough_ll example and mounts it twice
# over directories of the same tmpfs, on /mnt/pt with cache=never (neither
# side then reads through the Linux page cache of the FUSE mount; the karv
# mount never does) and on /mnt/ptc with its default cache, then runs
# scripts/fio-bench.sh on the three in one run and prints every row with
# both ratios.  A benchmark, not a test.
#   scripts/fio-passthrough.sh [SIZE [SECONDS [DISK_SIZE [RUNS]]]]     (as root)
# KARV_BENCH_CLUSTER names the cluster (default fb and a number);
# KARV_BENCH_ARGS adds options of fio-bench.sh (e.g. "-n 1000 -m 5000");
# KARV_BENCH_TMPFS sizes the tmpfs (default 6G); KARV_BENCH_KEEP=1 leaves it
# running with fs1 mounted; KARV_BUILD, KARV_SKIP_BUILD and KARV_CONFIG go to
# scripts/cluster-up.sh (another build tree, e.g. of an earlier commit;
# configuration lines); KARV_BENCH_COUNT=SECONDS adds, after the rows,
# scripts/write-path-count.sh's costs of one 4 KiB random write on /mnt/fs1
# and /mnt/pt (of a read with KARV_COUNT_RW=randread).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-256m}
secs=${2:-10}
disk_size=${3:-2G}
runs=${4:-3}
name=${KARV_BENCH_CLUSTER:-$("$top/platform/nodes/karvnodes" name fb $$)}
nodes=$top/platform/nodes/karvnodes
examples=/usr/share/doc/libfuse3-dev/examples
die() { echo "fio-passthrough: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "must run as root"
[ -f "$examples/passthrough_ll.c" ] || die "no $examples/passthrough_ll.c (package libfuse3-dev)"

work=$(mktemp -d /tmp/fio-passthrough.XXXXXX)
on() { "$nodes" exec "$name" 1 bash -c "$1"; }
finish() {
  local fs1="umount /mnt/fs1 2>/dev/null;"
  [ "${KARV_BENCH_KEEP:-}" = 1 ] && fs1=""
  on "umount /mnt/pt 2>/dev/null; umount /mnt/ptc 2>/dev/null; $fs1 true" >/dev/null 2>&1 || true
  [ "${KARV_BENCH_KEEP:-}" = 1 ] || "$top/scripts/cluster-down.sh" "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT
cc -O2 -Wall -o "$work/passthrough_ll" "$examples/passthrough_ll.c" \
  $(pkg-config fuse3 --cflags --libs) || die "building passthrough_ll failed"

"$top/scripts/cluster-up.sh" --no-fs "$name" >/dev/null

# A tmpfs of the node's own mount name space holds the disks and both
# pass-throughs' directories; it goes with the node.
dir=/var/karv/bench
paths="" descs=""
for i in 1 2; do
  paths+="${paths:+;}$dir/d$i:file"
  descs+="${descs:+;}$dir/d$i:file:512:$i:1:1"
done
on "mkdir -p $dir && mount -t tmpfs -o size=${KARV_BENCH_TMPFS:-6G} karvbench $dir &&
  mkdir -p $dir/pt $dir/ptc /mnt/fs1 /mnt/pt /mnt/ptc && truncate -s $disk_size $dir/d1 $dir/d2 &&
  echo 'fs1 rw,disks=$paths /mnt/fs1' > /var/karv/etc/filesystems &&
  PATH=/usr/ovk/karv/bin:\$PATH vrcrfs fs1 -d '$descs' -N 200000 -L 4M >/dev/null &&
  PATH=/usr/ovk/karv/bin:\$PATH karvmount M:fs1" || die "making or mounting fs1 failed"
on "grep -q ' /mnt/fs1 ' /proc/mounts" || die "fs1 is not mounted on /mnt/fs1"
# The pass-through holds a descriptor for each inode the kernel knows.
on "ulimit -n \$(ulimit -Hn) && '$work/passthrough_ll' -o source=$dir/pt,cache=never /mnt/pt" ||
  die "passthrough_ll did not mount"
on "ulimit -n \$(ulimit -Hn) && '$work/passthrough_ll' -o source=$dir/ptc /mnt/ptc" ||
  die "passthrough_ll did not mount"
on "KARV_BENCH_REFERENCE='passthrough_ll -o cache=never over the tmpfs $dir/pt' \
  KARV_BENCH_REFERENCE2='passthrough_ll, default cache, over the tmpfs $dir/ptc' \
  '$top/scripts/fio-bench.sh' -s $size -t $secs -r $runs ${KARV_BENCH_ARGS:-} /mnt/fs1 /mnt/pt /mnt/ptc"
if [ -n "${KARV_BENCH_COUNT:-}" ]; then
  host=$(on "cat /var/karv/gen/karvhost.pid")
  pt=$(pgrep -f "^$work/passthrough_ll -o source=$dir/pt,") || die "no passthrough_ll serves /mnt/pt"
  "$top/scripts/write-path-count.sh" "$name" "$size" "$KARV_BENCH_COUNT" /mnt/fs1:"$host" /mnt/pt:"$pt"
fi
