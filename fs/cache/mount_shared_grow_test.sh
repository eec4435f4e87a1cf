#!/usr/bin/env bash
# A file made on one node and grown by another: node 1 makes it (and so
# serves its block addresses), node 2 writes it in 1 MiB pieces through
# several leaf indirect blocks and then far past its end, and node 1 reads
# every byte back.  Small blocks and indirect blocks put the leaves 21 MiB
# apart.
#   mount_shared_grow_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
extra_cfg="pagepool 16M"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 512M 2 "-f 2048 -I 4096"
for i in 2 1; do mount_ok "$i"; done

run 1 "touch /mnt/fs1/f"
expect 0
run 2 "head -c 70M /dev/urandom > /tmp/src && dd if=/tmp/src of=/mnt/fs1/f bs=1M conv=notrunc,fsync"
[ "$rc" = 0 ] || fail "node 2 writes node 1's file: $out"
# A piece in a leaf of its own, with a hole before it.
run 2 "head -c 1M /tmp/src | dd of=/mnt/fs1/f bs=1M seek=200 conv=notrunc,fsync"
[ "$rc" = 0 ] || fail "node 2 writes past the end: $out"
want=$(on 2 "{ cat /tmp/src; head -c 130M /dev/zero; head -c 1M /tmp/src; } | md5sum")
got=$(on 1 "md5sum < /mnt/fs1/f")
[ "$got" = "$want" ] || fail "node 1 reads other contents than node 2 wrote ($got, not $want)"
for i in 1 2; do
  on "$i" "[ -z \"\$(cat /tmp/d.rc 2>/dev/null)\" ] && ! grep -q 'unmounted by the system' /tmp/d.err" ||
    fail "node $i's daemon: $(on $i 'tail -5 /tmp/d.err')"
done
echo "mount shared grow test passed"
