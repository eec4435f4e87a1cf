#!/usr/bin/env bash
# One file written by three nodes at once in 64 KB writes, in two loads:
# "thirds", each node its own contiguous third, and "interleaved", the
# nodes' writes taking turns (node 1 the first 64 KB, node 2 the next, ...)
# so that every block holds the writes of all three.  Each load is written
# first directly (the reference: every node writes through its own cache
# and byte-range tokens), then shipped (one episode of three instances, the
# default map: each node the agent of every third block); prints MB/s of
# the slowest writer beside the reference of the same run, with the load
# average, and checks that every file reads back the same bytes on every
# node.  Each rate is given twice: over the writer's whole run (the
# program's start and, shipped, the episode's start and end) and over its
# writes alone, which a busy machine's slow program starts do not swamp.
#   fs/mnode/dataship_bench.sh [MB_PER_NODE]    (as root, after a build; default 32)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${KARV_BUILD:-$src/build}
nodes=$src/platform/nodes/karvnodes host=$build/platform/host/karvhost
karvd=$build/karvd/karvd zupts=$build/platform/groupsvc/zupts
karvds=$build/platform/zelt/karvds
mb=${1:-32}
name=${KARV_BENCH_CLUSTER:-$("$nodes" name db $$)}
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3 2G
for i in 1 2 3; do mount_ok "$i"; done
head -c $((3 * mb << 20)) /dev/urandom > "$disks/src"
count=$((mb * 16))
cat > "$disks/write.py" <<'PY'
# SOURCE NODE COUNT LOAD TIMES [FILE]: the node's 64 KB writes of the load
# to FILE, or to descriptor 3 (the shipped open) without one; the start and
# end time of the writes go to TIMES.
import os, sys, time
src, node, count, load, times = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
fd = os.open(sys.argv[6], os.O_WRONLY) if len(sys.argv) > 6 else 3
with open(src, 'rb') as f:
    t0 = time.time()
    for k in range(count):
        rec = (node - 1) * count + k if load == 'thirds' else 3 * k + node - 1
        f.seek(rec << 16)
        os.pwrite(fd, f.read(1 << 16), rec << 16)
    t1 = time.time()
with open(times, 'w') as out:
    print('%.6f %.6f' % (t0, t1), file=out)
PY
write_part() {   # node file shipped load: start and end time of the node's writes
  local w="python3 $disks/write.py $disks/src $1 $count $4 $disks/w$3.$1"
  if [ "$3" = 1 ]; then
    on "$1" "t=\$(date +%s.%N); $karvds $2 3 -- '$w' >/dev/null; echo \$t \$(date +%s.%N)"
  else
    on "$1" "t=\$(date +%s.%N); $w $2; echo \$t \$(date +%s.%N)"
  fi
}
rate() {   # the three writers' start and end times: MB/s of the slowest
  python3 -c "
import sys
v = [list(map(float, open(f).read().split())) for f in sys.argv[2:]]
print('%.1f' % (float(sys.argv[1]) / max(e - s for s, e in v)))" "$mb" "$@"
}
for load in thirds interleaved; do
  for shipped in 0 1; do
    f=/mnt/fs1/$load$shipped
    run 1 "touch $f"
    for i in 1 2 3; do write_part "$i" "$f" "$shipped" "$load" > "$disks/t$shipped.$i" & done
    wait
    for i in 1 2 3; do
      run "$i" "cmp $disks/src $f && echo same"
      expect 0 same
    done
  done
  ref=$(rate "$disks/t0.1" "$disks/t0.2" "$disks/t0.3")
  ds=$(rate "$disks/t1.1" "$disks/t1.2" "$disks/t1.3")
  refw=$(rate "$disks/w0.1" "$disks/w0.2" "$disks/w0.3")
  dsw=$(rate "$disks/w1.1" "$disks/w1.2" "$disks/w1.3")
  echo "three nodes writing one file, $load: shipped $ds MB/s per node ($dsw writes alone); reference, the same writes without shipping: $ref MB/s per node ($refw writes alone) (load average $(cut -d' ' -f1 /proc/loadavg))"
done
