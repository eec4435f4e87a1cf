#!/usr/bin/env bash
# A snapshot deleted on three nodes while its file is read on every one of
# them, as root on node 1 and as an ordinary user on the others, each a
# loop of reads at random offsets: every daemon lives, each reader's next
# read fails with a stale handle, the live files still read, and the
# checker finds the file system clean.
#   karvd_snapshot_readers_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [ROUNDS]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
rounds=${6:-2}
extra_cfg="pagepool 32M"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3 300M 2
for i in 1 2 3; do mount_ok "$i"; done
user="setpriv --reuid=3001 --regid=3001 --clear-groups"
# The reader: up once its first read is done, then reads until one fails,
# leaving the failure's errno name.
reader='import errno, os, random, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
size = os.fstat(fd).st_size
os.pread(fd, 4096, 0)
open("/tmp/r.up", "w").close()
while True:
    try:
        os.pread(fd, 65536, random.randrange(size))
    except OSError as e:
        open("/tmp/r.err", "w").write(errno.errorcode.get(e.errno, str(e.errno)) + "\n")
        break'
for i in 1 2 3; do on "$i" "cat > /tmp/reader.py" <<<"$reader"; done

for r in $(seq "$rounds"); do
  run 1 "head -c 3700000 /dev/urandom > /mnt/fs1/f$r && $bin/vrcrsnapshot fs1 r$r >/dev/null &&
    head -c 3700000 /dev/urandom > /mnt/fs1/f$r && sync"
  expect 0
  for i in 1 2 3; do
    as=$user; [ "$i" = 1 ] && as=
    on "$i" "rm -f /tmp/r.up /tmp/r.err
      $as /usr/bin/python3 /tmp/reader.py /mnt/fs1/.snapshots/r$r/f$r >/tmp/r.out 2>&1 </dev/null &"
    wait_on "$i" "[ -e /tmp/r.up ]" || fail "round $r node $i: the reader did not come up: $(on "$i" 'cat /tmp/r.out')"
  done
  sleep 1
  run 1 "$bin/vrdelsnapshot fs1 r$r"
  expect 0 "Delete snapshot r$r complete, err = 0"
  for i in 1 2 3; do
    wait_on "$i" "[ -s /tmp/r.err ]" 60 || fail "round $r node $i: the reader still reads: $(on "$i" 'cat /tmp/r.out')"
    run "$i" "cat /tmp/r.err; kill -0 \$(cat /tmp/d.pid) && [ ! -s /tmp/d.rc ] && md5sum /mnt/fs1/f$r >/dev/null"
    [ "$rc" = 0 ] || fail "round $r node $i: the daemon or its mount did not live on: $out"
    grep -q "ESTALE" <<<"$out" || fail "round $r node $i: the reader's read failed otherwise: $out"
  done
done
for i in 1 2 3; do umount_ok "$i"; done
fsck_after_unmount
expect 0
echo "snapshot readers test passed"
