#!/usr/bin/env bash
# Whole writes and reads through a mount on a real daemon: a 1 MiB write
# reaches the module as one request and a 1 MiB read as two of 512 KiB, on
# block boundaries, whether or not its buffer starts on a page boundary (the
# open instance's last two accesses are each that long), the kernel grants
# the pages for it where the host may raise its limit, and what was written
# reads back the same.
#   mount_whole_writes_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 1
mount_ok 1

limit=/proc/sys/fs/fuse/max_pages_limit
if [ -w "$limit" ]; then
  [ "$(cat "$limit")" -ge 257 ] || fail "the kernel's FUSE page limit stays at $(cat "$limit")"
fi

# Writes (MODE w) or reads (r) the 4 MiB of FILE in 1 MiB transfers through
# a buffer OFFSET bytes into a page, then prints the dump of the open
# instances while the file is open; a read compares what it read.
transfers='import mmap, os, subprocess, sys
mode, path, off, dump = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
mb = 1 << 20
m = mmap.mmap(-1, mb + mmap.PAGESIZE)
view = memoryview(m)[off:off + mb]
data = open("/tmp/src", "rb").read()
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC if mode == "w" else os.O_RDONLY)
for i in range(4):
    if mode == "w":
        view[:] = data[i * mb:(i + 1) * mb]
        assert os.write(fd, view) == mb
    else:
        assert os.readv(fd, [view]) == mb and view == data[i * mb:(i + 1) * mb]
sys.stdout.write(subprocess.run([dump, "dump", "instance"], capture_output=True, text=True).stdout)
os.close(fd)'
on 1 "head -c 4M /dev/urandom > /tmp/src"
for off in 0 16 4095; do
  for mode in w r; do
    run 1 "python3 -c '$transfers' $mode /mnt/fs1/w$off $off $bin/karvadm"
    expect 0
    lens=$(grep -o "prev[12] offset [0-9]* block [0-9]* len [0-9]*" <<<"$out" | awk '{ print $NF }' | sort -u)
    want=$([ "$mode" = w ] && echo 1048576 || echo 524288)
    [ "$lens" = "$want" ] ||
      fail "$mode, buffer $off bytes into a page: accesses of '$lens' bytes, not $want: $out"
    rests=$(grep -o "prev[12] offset [0-9]*" <<<"$out" | awk -v w="$want" '{ print $NF % w }' | sort -u)
    [ "$rests" = 0 ] || fail "$mode, buffer $off bytes into a page: accesses off their boundaries: $out"
  done
  on 1 "cmp /tmp/src /mnt/fs1/w$off" || fail "buffer $off bytes into a page: the file differs"
done
umount_ok 1
mount_ok 1
for off in 0 16 4095; do
  on 1 "cmp /tmp/src /mnt/fs1/w$off" || fail "after the remount, w$off differs"
done
echo "ok"
