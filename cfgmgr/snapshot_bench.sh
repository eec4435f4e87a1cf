#!/usr/bin/env bash
# Snapshot costs on two nodes' mounts: the time of vrcrsnapshot over COUNT
# small files (beside the time of a snapshot of the same file system
# empty), and node 2's rate of overwriting a file of SIZE MB whose blocks a
# snapshot shares (copy-on-write) beside the rate of the same overwrite
# with no snapshot, and beside the same overwrite on the node's tmpfs.
#   cfgmgr/snapshot_bench.sh [COUNT [SIZE]]   (as root, after a build; 10000, 200)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$src/build}
nodes=$src/platform/nodes/karvnodes host=$build/platform/host/karvhost
karvd=$build/karvd/karvd zupts=$build/platform/groupsvc/zupts
count=${1:-10000}
size=${2:-200}
extra_cfg="pagepool 64M"
name=$("$nodes" name sb $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
# Every small file takes a whole block: the disks hold COUNT of them.
mount_cluster_up 2 4G 2
for i in 2 1; do mount_ok "$i"; done
seconds() { on "$1" "s=\$(date +%s.%N); $2 >/dev/null; e=\$(date +%s.%N); echo \"\$e - \$s\" | bc"; }
rate() { on "$1" "dd if=/dev/zero of=$2 bs=1M count=$size conv=notrunc,fsync 2>&1 | awk '/copied/ { print \$(NF-1), \$NF }'"; }

empty=$(seconds 1 "$bin/vrcrsnapshot fs1 e0")
run 1 "$bin/vrdelsnapshot fs1 e0"
expect 0
run 1 "mkdir /mnt/fs1/many && cd /mnt/fs1/many && for i in \$(seq $count); do echo \$i > f\$i; done; sync"
expect 0
many=$(seconds 1 "$bin/vrcrsnapshot fs1 s1")
run 1 "$bin/vrdelsnapshot fs1 s1"
expect 0
echo "snapshot of $count small files: $many s (of the same file system empty: $empty s)"

run 2 "dd if=/dev/urandom of=/mnt/fs1/big bs=1M count=$size conv=fsync status=none"
expect 0
plain=$(rate 2 /mnt/fs1/big)
run 1 "$bin/vrcrsnapshot fs1 s2"
expect 0
cow=$(rate 2 /mnt/fs1/big)
again=$(rate 2 /mnt/fs1/big)
tmp=$(on 2 "dd if=/dev/zero of=/tmp/big bs=1M count=$size conv=fsync 2>&1 >/dev/null | awk '/copied/ { print \$(NF-1), \$NF }'; rm -f /tmp/big")
echo "overwrite of $size MB on node 2 while a snapshot shares it: $cow" \
  "(no snapshot: $plain; once copied: $again; tmpfs: $tmp)"
