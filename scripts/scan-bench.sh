#!/usr/bin/env bash
# The file-system scan's rate: starts a three-node cluster, makes fs1 with
# every block and inode twice over two failure groups, fills it with FILES
# small files, and times vrrestripefs -r (every inode read; only files
# marked as missing copies are repaired) run on one node (-N with node 1's
# name) and on all three (-N all); prints inodes per second for each,
# beside the reference measured
# in the same run: a stat of every file through the mount (find -printf)
# and the same on a tmpfs copy of the tree.  A benchmark, not a test.
#   scripts/scan-bench.sh [FILES] [ROUNDS]     (as root; defaults 3000, 3)
# KARV_BENCH_CLUSTER names the cluster (default sb and a number);
# KARV_BUILD and KARV_SKIP_BUILD go to scripts/cluster-up.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
files=${1:-3000}
rounds=${2:-3}
[[ $files =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [FILES] [ROUNDS]" >&2; exit 2; }
name=${KARV_BENCH_CLUSTER:-$("$top/platform/nodes/karvnodes" name sb $$)}
nodes=$top/platform/nodes/karvnodes
die() { echo "scan-bench: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "must run as root"
on() { "$nodes" exec "$name" "$1" bash -c "PATH=/usr/ovk/karv/bin:\$PATH; $2"; }
disks=/srv/karv-$name
tmp=$(mktemp -d /tmp/scan-bench.XXXXXX)
finish() {
  for i in 1 2 3; do on $i "umount /mnt/fs1 2>/dev/null; true" >/dev/null 2>&1 || true; done
  "$top/scripts/cluster-down.sh" "$name" >/dev/null 2>&1 || true
  umount "$tmp" 2>/dev/null || true
  rm -rf "$disks" "$tmp"
}
trap finish EXIT
"$top/scripts/cluster-up.sh" --no-fs "$name" 3 >/dev/null
mkdir -p "$disks"
for i in 1 2 3; do
  on $i "mkdir -p /mnt/fs1 && echo 'fs1 rw,disks=$disks/d1:file;$disks/d2:file /mnt/fs1' \
    > /var/karv/etc/filesystems" || die "node $i: no file system line"
done
on 1 "truncate -s 1G $disks/d1 $disks/d2 && vrcrfs fs1 -m 2 -M 2 -r 2 -R 2 \
  -d '$disks/d1:file:512:1:1:1;$disks/d2:file:512:2:1:1' >/dev/null" || die "vrcrfs failed"
for i in 3 2 1; do on $i "karvmount M:fs1" >/dev/null || die "node $i: mount failed"; done
on 1 "mkdir -p /mnt/fs1/t && cd /mnt/fs1/t && for k in \$(seq $files); do echo \$k > f\$k; done" ||
  die "making the files failed"
inodes=$(on 1 "df -i /mnt/fs1 | awk 'NR == 2 { print \$3 }'")

# seconds CMD...: the wall time of one run of CMD on node 1.
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  local out
  out=$(on 1 "$1" 2>&1) || die "'$1' failed: $out"
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{ printf "%.3f", $2 - $1 }'
}
best() { awk '{ m = $1; for (i = 2; i <= NF; i++) if ($i < m) m = $i; print m }'; }
rate() { awk -v n="$inodes" -v s="$1" 'BEGIN { printf "%.0f", n / s }'; }

one=$name-n1
declare -A t
for k in $(seq "$rounds"); do
  t[one]+="$(seconds "vrrestripefs fs1 -r -N $one") "
  t[all]+="$(seconds "vrrestripefs fs1 -r -N all") "
  t[stat]+="$(seconds "find /mnt/fs1 -printf '%i %s\n' | wc -l") "
done
mount -t tmpfs -o size=512M tmpfs "$tmp"
mkdir "$tmp/t"
(cd "$tmp/t" && for k in $(seq "$files"); do echo "$k" > "f$k"; done)
for k in $(seq "$rounds"); do
  t0=$(date +%s.%N)
  find "$tmp" -printf '%i %s\n' | wc -l >/dev/null
  t1=$(date +%s.%N)
  t[tmpfs]+="$(echo "$t0 $t1" | awk '{ printf "%.3f", $2 - $1 }') "
done
printf 'scan of %d inodes in use (%d files), best of %d runs:\n' "$inodes" "$files" "$rounds"
for w in one all stat tmpfs; do
  s=$(best <<<"${t[$w]}")
  case $w in
    one) label="vrrestripefs -r on one node" ;;
    all) label="vrrestripefs -r on three nodes" ;;
    stat) label="reference: find -printf through the mount" ;;
    tmpfs) label="reference: find -printf on tmpfs" ;;
  esac
  printf '  %-44s %7.3f s  %8s inodes/s\n' "$label" "$s" "$(rate "$s")"
done
