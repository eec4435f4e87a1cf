#!/usr/bin/env bash
# One file written by three nodes at once, each its own third in 64 KB
# writes: first directly (the reference: every node writes through its own
# cache and byte-range tokens), then shipped (one episode of three
# instances, the default map: each node the agent of every third block);
# prints MB/s of the slowest writer beside the reference of the same run,
# and checks that both files read back the same bytes on every node.
#   fs/mnode/dataship_bench.sh [MB_PER_NODE]    (as root, after a build; default 32)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${KARV_BUILD:-$src/build}
nodes=$src/platform/nodes/karvnodes host=$build/platform/host/karvhost
karvd=$build/karvd/karvd zupts=$build/platform/groupsvc/zupts
karvds=$build/platform/zelt/karvds
mb=${1:-32}
name=${KARV_BENCH_CLUSTER:-db$(( $$ % 100000 ))}
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3 2G
for i in 1 2 3; do mount_ok "$i"; done
head -c $((3 * mb << 20)) /dev/urandom > "$disks/src"
count=$((mb * 16))
write_part() {   # node file shipped: seconds for the node's third
  local dd="dd if=$disks/src bs=65536 skip=$(( ($1 - 1) * count )) seek=$(( ($1 - 1) * count )) count=$count conv=notrunc status=none"
  if [ "$3" = 1 ]; then
    on "$1" "t=\$(date +%s.%N); $karvds $2 3 -- '$dd >&3' >/dev/null; echo \$t \$(date +%s.%N)"
  else
    on "$1" "t=\$(date +%s.%N); $dd of=$2; echo \$t \$(date +%s.%N)"
  fi
}
rate() {   # the three writers' start and end times: MB/s of the slowest
  python3 -c "
import sys
v = [list(map(float, open(f).read().split())) for f in sys.argv[2:]]
print('%.1f' % (float(sys.argv[1]) / max(e - s for s, e in v)))" "$mb" "$@"
}
for shipped in 0 1; do
  f=/mnt/fs1/one$shipped
  run 1 "touch $f"
  for i in 1 2 3; do write_part "$i" "$f" "$shipped" > "$disks/t$shipped.$i" & done
  wait
  for i in 1 2 3; do
    run "$i" "cmp $disks/src $f && echo same"
    expect 0 same
  done
done
ref=$(rate "$disks/t0.1" "$disks/t0.2" "$disks/t0.3")
ds=$(rate "$disks/t1.1" "$disks/t1.2" "$disks/t1.3")
echo "three nodes writing one file, shipped: $ds MB/s per node; reference, the same writes without shipping: $ref MB/s per node"
