#!/usr/bin/env bash
# What survives a daemon killed with -9 on one daemon alone: a file that was
# fsynced, and everything before a sync of the mount point ("sync
# /mnt/fs1", an fsync of the root directory); what was only written is the
# periodic sync's.  Beside it, a direct read at and past the end of a file
# gives 0 bytes, an administrative program on a node that has the file
# system mounted read-write is refused as "still in use", not as a
# restricted mount, and a sync in flight when the daemon exits at a trigger
# point fails at once.  Then a file system of three disks in two failure groups
# with every block replicated mounts with the disk of one group missing,
# says which disk failed and serves every file.
#   karvd_durable_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 1
mount_ok 1

# kill_and_restart: the daemon ends with -9 under the mount; the next one
# mounts the file system again.
restarts=1
kill_and_restart() {
  on 1 "kill -KILL \$(pgrep -P \$(cat /tmp/d.pid) karvd)"
  restart
}
restart() {
  wait_on 1 "[ -s /tmp/d.rc ]" || fail "the daemon did not end"
  start 1
  restarts=$((restarts + 1))
  wait_on 1 "[ \$(grep -c 'karvd ready' /tmp/d.out) -ge $restarts ]" 60 || fail "no new 'karvd ready'"
  wait_on 1 "stat /mnt/fs1/. >/dev/null 2>&1" 30 || fail "the mount is not served again"
}

# --- durability ---
run 1 "cd /mnt/fs1 && mkdir synced && echo one > synced/a && head -c 300000 /dev/urandom > synced/b &&
  md5sum synced/b > /tmp/b.sum && python3 -c '
import os
fd = os.open(\"fsynced\", os.O_CREAT | os.O_WRONLY, 0o644)
os.write(fd, b\"fsynced\\n\"); os.fsync(fd); os.close(fd)' && sync /mnt/fs1 &&
  echo lost > written && mkdir unsynced"
expect 0
kill_and_restart
run 1 "cat /mnt/fs1/fsynced /mnt/fs1/synced/a && cd /mnt/fs1 && md5sum -c --quiet /tmp/b.sum"
expect 0 "fsynced"
grep -qx one <<<"$out" || fail "the synced file lost its data: $out"
# What was never synced is gone, as after a crash of any file system that
# caches (the host's periodic sync runs every 30 s).
run 1 "ls /mnt/fs1"
[ "$out" = $'fsynced\nsynced' ] || fail "after the kill the mount holds: $out"

# --- a direct read at or past the end gives 0 bytes ---
run 1 "cd /mnt/fs1 && head -c 8192 /dev/urandom > d && : > empty &&
  for skip in 2 3; do dd if=d bs=4096 skip=\$skip count=1 iflag=direct status=none | wc -c; done &&
  dd if=empty bs=4096 count=1 iflag=direct status=none | wc -c &&
  dd if=d bs=4096 count=4 iflag=direct status=none | wc -c"
expect 0
[ "$out" = $'0\n0\n0\n8192' ] || fail "direct reads at the end gave: $out"

# --- an administrative program beside a read-write mount ---
run 1 "$bin/vrdelfs fs1"
expect 16 "fs1 is still in use."

# --- a request in flight when the daemon exits at a trigger point fails at
# once, and the next daemon serves the mount again ---
run 1 "$bin/karvadm test trigger syncFSBeforeforce 1"
expect 0
run 1 "echo x > /mnt/fs1/x && timeout -s KILL 30 sync /mnt/fs1"
[ "$rc" != 0 ] && [ "$rc" != 137 ] || fail "a sync in flight at the daemon's exit gave $rc: $out"
wait_on 1 "[ -s /tmp/d.rc ]" || fail "the daemon did not exit at the trigger point"
[ "$(on 1 'cat /tmp/d.rc')" = 114 ] || fail "the daemon exited with $(on 1 'cat /tmp/d.rc')"
restart
run 1 "ls /mnt/fs1"
expect 0 "fsynced"
umount_ok 1

# --- a missing disk: the replicas of the other failure group serve ---
three=$disks/three
mkdir -p "$three"
truncate -s 1G "$three/d1" "$three/d2" "$three/d3"
on 1 "mkdir -p /mnt/fs2 && echo 'fs2 rw,disks=$three/d1:file;$three/d2:file;$three/d3:file /mnt/fs2' \
  >> /var/karv/etc/filesystems"
run 1 "$bin/vrcrfs fs2 -m 2 -r 2 -d '$three/d1:file:512:1:1:1;$three/d2:file:512:2:1:1;$three/d3:file:512:2:1:1'"
expect 0 "Completed creation of file system fs2."
run 1 "$bin/karvmount M:fs2 && cd /mnt/fs2 && mkdir d && for i in 1 2 3 4 5 6 7 8; do
    head -c \$((i * 70000)) /dev/urandom > d/f\$i; done && md5sum d/* > /tmp/fs2.sums && cd / && umount /mnt/fs2"
expect 0
kill_and_restart
mv "$three/d1" "$three/d1.away"
run 1 "$bin/karvmount M:fs2"
expect 0 "Warning: mount detected 1 unavailable disks. Use 'qxlsdisk fs2' to see details."
on 1 "grep -q 'Disk failure.  Volume fs2. rc = [0-9]*. Physical volume $three/d1.' /tmp/d.err" ||
  fail "no disk-failure line: $(on 1 'tail -5 /tmp/d.err')"
run 1 "cd /mnt/fs2 && md5sum -c /tmp/fs2.sums && echo more > d/new && cat d/new"
expect 0 "more"
run 1 "umount /mnt/fs2"
expect 0
echo "karvd durability test passed"
