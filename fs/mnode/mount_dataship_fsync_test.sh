#!/usr/bin/env bash
# An fsync during data shipping on three nodes: node 1's client writes a
# few bytes into a partition of node 3's agent, then grows the file in
# another of its partitions, first with a new block, then inside that
# block, and fsyncs after each; every node sees the grown size.  Node 3's
# daemon is then killed at once, before its write-behind or periodic sync,
# and after its recovery both survivors read the bytes and the size the
# fsyncs answered for.
#   mount_dataship_fsync_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR KARVDS
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
karvds=$(realpath "$6")
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3
for i in 1 2 3; do mount_ok "$i"; done
B=262144

head -c $((4 * B)) /dev/urandom > "$disks/fs"
cat > "$disks/fsync.py" <<'PY'
import os
os.lseek(3, 262144 + 100, 0)
os.write(3, b'shipped-and-synced' * 200)
os.fsync(3)
# Block 5, node 3's: the first write needs a new block, the second grows
# the file inside it.
os.pwrite(3, b'grown-by-an-agent' * 200, 5 * 262144 + 100)
os.fsync(3)
os.pwrite(3, b'grown-in-its-block' * 200, 5 * 262144 + 3500)
os.fsync(3)
open('/tmp/synced', 'w').close()
while os.path.exists('/tmp/synced'):
    os.system('sleep 0.2')
PY
run 1 "cp $disks/fs /mnt/fs1/fs && sync"
expect 0
on 1 "$karvds /mnt/fs1/fs 1 $B 2 3 -- 'python3 $disks/fsync.py' > /tmp/fsync.out 2>&1 &"
wait_on 1 "[ -e /tmp/synced ]" 30 || fail "the episode's fsync: $(on 1 'cat /tmp/fsync.out')"
size=$((5 * B + 3500 + 18 * 200))
for i in 1 2 3; do
  run "$i" "stat -c %s /mnt/fs1/fs"
  expect 0 "$size"
done
on 3 'kill -KILL $(pgrep -P $(cat /tmp/d.pid) karvd)'
wait_on 1 "grep -q 'Recovered 1 nodes.' /tmp/d.out" 90 || fail "node 3 was not recovered"
on 1 "rm -f /tmp/synced"
wait_on 1 "grep -q 'stop rc' /tmp/fsync.out" 60 || fail "the client did not end: $(on 1 'cat /tmp/fsync.out')"
python3 - "$disks/fs" "$disks/fs.want" <<'PY'
import sys
b = bytearray(open(sys.argv[1], 'rb').read())
d = b'shipped-and-synced' * 200
b[262144 + 100:262144 + 100 + len(d)] = d
b += bytes(5 * 262144 + 3500 + 18 * 200 - len(b))
for off, d in ((5 * 262144 + 100, b'grown-by-an-agent' * 200), (5 * 262144 + 3500, b'grown-in-its-block' * 200)):
    b[off:off + len(d)] = d
open(sys.argv[2], 'wb').write(b)
PY
for i in 1 2; do
  run "$i" "cmp $disks/fs.want /mnt/fs1/fs && echo intact"
  expect 0 intact
done
echo "mount_dataship_fsync_test: passed"
