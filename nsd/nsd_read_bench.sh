#!/usr/bin/env bash
# Sequential 1 MiB reads of a network shared disk through its server,
# beside the same bytes read locally: a two-node cluster whose disk file
# lies in node 1's /dev only; node 1 writes a file of SIZE MiB to the file
# system over it, node 2 mounts it afresh (nothing cached) and reads the
# file with 1 MiB reads through node 1's server; the references, in the
# same run, are node 1 reading the disk file itself with 1 MiB reads
# (direct I/O where its file system has it) and node 1 reading the file
# through its own mount (local device, no server).  Each figure is the
# median of RUNS runs.  Run as root; the cluster is taken down at the end.
#   nsd/nsd_read_bench.sh [SIZE_MIB [RUNS]]      (defaults 256 3)
set -euo pipefail
src=$(realpath "$(dirname "$0")/..")
size=${1:-256}
runs=${2:-3}
export KARV_BUILD=${KARV_BUILD:-$src/build} KARV_SKIP_BUILD=${KARV_SKIP_BUILD:-1}
export KARVNODES_DIR=$(mktemp -d /tmp/nsd-bench.XXXXXX)
export KARVNODES_OWNER=$$
nodes=$src/platform/nodes/karvnodes
name=$("$nodes" name nb $$)
cleanup() { "$nodes" down "$name" >/dev/null 2>&1 || true; rm -rf "$KARVNODES_DIR" "/srv/karv-$name"; }
trap cleanup EXIT
on() { "$nodes" exec "$name" "$1" bash -c "$2"; }
# dd's rate in MB/s (decimal, as dd prints it) of one read.
rate() { on "$1" "$2 2>&1 >/dev/null" | awk '/copied/ { v = $(NF-1); u = $NF;
  if (u ~ /^GB/) v *= 1000; if (u ~ /^kB/) v /= 1000; print v }'; }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

bash "$src/scripts/cluster-up.sh" --no-fs "$name" 2 >/dev/null
disk=$(( size + 256 ))
out=$(on 1 "truncate -s ${disk}M /dev/nsd1 && vrpreparedisk -n nsd1")
id=$(cut -d: -f3 <<<"$out")
for i in 1 2; do
  on $i "echo 'nsd1 $id $name-n1' > /var/karv/etc/nsddisks
    echo 'fs2 rw,disks=nsd1 /mnt/fs2' >> /var/karv/etc/filesystems; mkdir -p /mnt/fs2; vrctl rereadnsd"
done
on 1 'vrcrfs fs2 -d "nsd1:::1:1:1" >/dev/null 2>&1'
on 1 "karvmount M:fs2 >/dev/null && dd if=/dev/urandom of=/mnt/fs2/big bs=1M count=$size status=none &&
  sync /mnt/fs2"
direct=iflag=direct
on 1 "dd if=/dev/nsd1 of=/dev/null bs=1M count=1 $direct status=none" 2>/dev/null || direct=
server=() localdisk=() localfs=()
for r in $(seq 1 "$runs"); do
  on 2 'umount /mnt/fs2 2>/dev/null; karvmount M:fs2 >/dev/null'
  server+=("$(rate 2 "dd if=/mnt/fs2/big of=/dev/null bs=1M")")
  localdisk+=("$(rate 1 "dd if=/dev/nsd1 of=/dev/null bs=1M count=$size $direct")")
  on 1 'umount /mnt/fs2; karvmount M:fs2 >/dev/null'
  localfs+=("$(rate 1 "dd if=/mnt/fs2/big of=/dev/null bs=1M")")
done
m_server=$(printf '%s\n' "${server[@]}" | median)
m_disk=$(printf '%s\n' "${localdisk[@]}" | median)
m_fs=$(printf '%s\n' "${localfs[@]}" | median)
printf 'sequential 1 MiB reads of %d MiB, median of %d runs (MB/s)\n' "$size" "$runs"
printf '%-52s %10s %10s\n' "" "MB/s" "ratio"
printf '%-52s %10s %10s\n' "node 2, file through node 1's NSD server" "$m_server" \
  "$(awk -v a="$m_server" -v b="$m_disk" 'BEGIN { printf "%.2f", a / b }')"
printf '%-52s %10s %10s\n' "reference: node 1, its mount on the local device" "$m_fs" \
  "$(awk -v a="$m_fs" -v b="$m_disk" 'BEGIN { printf "%.2f", a / b }')"
printf '%-52s %10s %10s\n' "reference: node 1, the disk file itself${direct:+ (O_DIRECT)}" "$m_disk" "1.00"
