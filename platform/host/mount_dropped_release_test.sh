#!/usr/bin/env bash
# Opens whose release the kernel never sends: an ordinary user's files on
# node 2, written through shared mappings and removed while still open and
# mapped, meet an unmount that ends the connection under them (umount -f
# while they are open; a plain umount right after their program ended,
# before the kernel sent their releases).  Each time the daemon unmounts
# without panicking the file system, an offline vrfsck -n on node 1 finds it
# clean, and node 2 mounts again and makes and lists files in the same
# directory (a node left over from the last mount ended the daemon there).
#   mount_dropped_release_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [ROUNDS]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
rounds=${6:-20}
name=$("$nodes" name dr $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 512M
user="setpriv --reuid=3001 --regid=3001 --clear-groups"

# Files mapped, written and removed in DIR; with WAIT set the program
# stays (its opens with it) until the mount fails it.
maps='import mmap, os, sys, time
os.chdir(sys.argv[1])
held = []
for i in range(40):
    fd = os.open("f%d" % i, os.O_CREAT | os.O_RDWR, 0o644)
    os.write(fd, b"x" * 8192)
    m = mmap.mmap(fd, 8192)
    m[0:4] = b"abcd"
    held.append((fd, m, m[5000]))
for i in range(40):
    os.unlink("f%d" % i)
if len(sys.argv) > 2:
    print("ready", flush=True)
    try:
        while True:
            os.stat(".")
            time.sleep(0.05)
    except OSError:
        pass'

daemon_ok() {
  on 2 "[ -z \"\$(cat /tmp/d.rc 2>/dev/null)\" ] && ! grep -q 'unmounted by the system\|Assert' /tmp/d.err" ||
    fail "$1: node 2's daemon: $(on 2 'tail -20 /tmp/d.err')"
}
# With node 2 unmounted: node 1's unmount, a clean check, node 2's daemon
# whole; then node 2 mounts again and makes a directory of new files (which
# take the removed files' inode numbers).
check_and_remount() {
  ! mounted 1 || umount_ok 1
  fsck_after_unmount
  expect 0 "File system is clean."
  daemon_ok "$1"
  mount_ok 2
  on 2 "$user bash -c 'mkdir /mnt/fs1/$2 && cd /mnt/fs1/$2 && for i in \$(seq 32); do echo y > n\$i; done && ls -l >/dev/null'" ||
    fail "$1: node 2 cannot make files after mounting again"
  daemon_ok "$1, mounted again"
}

mount_ok 1
mount_ok 2
on 2 "chown 3001:3001 /mnt/fs1"

# --- umount -f with the files open: the connection ends, no release comes ---
on 2 "$user mkdir /mnt/fs1/f && $user /usr/bin/python3 -c '$maps' /mnt/fs1/f wait > /tmp/holder.out 2>&1 & echo \$! > /tmp/holder.pid"
wait_on 2 "grep -q ready /tmp/holder.out" 60 || fail "the holder never got ready: $(on 2 'cat /tmp/holder.out')"
on 2 "umount -f /mnt/fs1" || true
wait_on 2 "! grep -q ' /mnt/fs1 ' /proc/mounts" || fail "node 2: still mounted after umount -f"
wait_on 2 "! kill -0 \$(cat /tmp/holder.pid) 2>/dev/null" 60 || fail "the holder stays on the ended mount"
check_and_remount "umount -f under open mapped files" d0

# --- a plain umount right after the program: releases still on their way ---
for r in $(seq 1 "$rounds"); do
  mount_ok 1
  umount_ok 1
  on 2 "$user /usr/bin/python3 -c '$maps' /mnt/fs1/d$((r - 1)); umount /mnt/fs1"
  wait_on 2 "! grep -q ' /mnt/fs1 ' /proc/mounts" || fail "round $r: node 2 still mounted"
  check_and_remount "round $r" "d$r"
done
echo ok
