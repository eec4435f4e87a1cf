#!/usr/bin/env bash
# Ordinary programs on two nodes' mounts of real daemons, beside a tmpfs:
# a tree that tar extracts with its times to the nanosecond compares clean
# on both nodes, and make rebuilds what changed within the same second; a
# BSD lock whose holder ends without unlocking lets a sleeping flock(1)
# through; fcntl unlocks given with F_SETLKW (as lockf makes them) are
# answered and let another node's lock through; a process's working
# directory stays one while another node changes it; writes that fill the file
# system answer the bytes they wrote, so that the file holds no more than
# the writer was told of.
#   mount_programs_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR LOCKTOOL
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
tool=$(realpath "$6")
name=$("$nodes" name pg $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 256M
mount_ok 1
mount_ok 2
on 1 "mkdir -p /mnt/ref && mount -t tmpfs pgref /mnt/ref" || fail "no tmpfs on node 1"
run 1 "chmod 1777 /mnt/fs1 /mnt/ref"
expect 0

# tar: times given to the nanosecond come back whole, on the writer's node
# and on the other one; a pax archive carries them.
run 1 "cd /mnt/ref && mkdir -p src/d && echo a > src/d/f && ln -s f src/d/l && truncate -s 5M src/sp &&
  touch -d '2001-02-03 04:05:06.123456789' src/d/f && touch -h -d '2002-01-01 00:00:00.5' src/d/l &&
  touch -d '1999-12-31 23:59:59.987654321' src/sp && tar --format=pax -C src -cf $disks/t.tar . &&
  mkdir /mnt/fs1/x && tar -C /mnt/fs1/x -xf $disks/t.tar && tar -C /mnt/fs1/x -df $disks/t.tar &&
  stat -c '%n %y' /mnt/fs1/x/d/f"
expect 0 "/mnt/fs1/x/d/f 2001-02-03 04:05:06.123456789 +0000"
run 2 "tar -C /mnt/fs1/x -df $disks/t.tar && stat -c '%n %y' /mnt/fs1/x/d/l /mnt/fs1/x/sp"
expect 0 "/mnt/fs1/x/sp 1999-12-31 23:59:59.987654321 +0000"
grep -qxF "/mnt/fs1/x/d/l 2002-01-01 00:00:00.500000000 +0000" <<<"$out" || fail "link's time: $out"

# make: each change is rebuilt at once, as on tmpfs, however fast it comes.
cat > "$disks/build.sh" <<'EOF'
set -e
cd "$1" && mkdir mk && cd mk
printf 'prog: main.c\n\t$(CC) -o $@ main.c\n' > Makefile
for v in 1 2 3; do echo "int main(void){return $v;}" > main.c; make -s; ./prog || echo "v$?"; done
EOF
for d in /mnt/ref /mnt/fs1; do
  run 1 "bash $disks/build.sh $d"
  [ "$rc" = 0 ] && [ "$(echo $out)" = "v1 v2 v3" ] || fail "make in $d: $rc $out"
done

# flock(1): the holder, an ordinary user, ends without unlocking; its
# descriptor's release gives the lock up, and root's waiter takes it.
run 1 "touch /mnt/fs1/lk && chmod 666 /mnt/fs1/lk &&
  (setpriv --reuid=65534 --regid=65534 --clear-groups flock -x /mnt/fs1/lk -c 'sleep 1') & sleep 0.3;
  timeout 30 flock -x /mnt/fs1/lk -c 'echo taken'; rc=\$?; wait; exit \$rc"
expect 0 "taken"
run 1 "flock -n -x /mnt/fs1/lk -c 'echo free'"
expect 0 "free"

# fcntl: an unlock by F_SETLKW is answered ok and gives the range up, so
# that node 2 may lock it at once.
run 1 "mkfifo /mnt/ref/go && touch /mnt/fs1/rec &&
  (setsid $tool /mnt/fs1/rec wait:w:100:4 wait:u:100:4 hold:/mnt/ref/go > $disks/rec.out 2>&1 &) &&
  for k in \$(seq 300); do grep -q holding $disks/rec.out && break; sleep 0.1; done; cat $disks/rec.out"
expect 0 "wait:u:100:4: ok"
run 2 "$tool /mnt/fs1/rec set:w:100:4"
expect 0 "set:w:100:4: ok"
on 1 "echo > /mnt/ref/go" || fail "the lock holder did not end"

# A working directory stays one while another node changes it and its
# parent: its own name is looked up again at its next use, not taken from
# under the processes in it (their getcwd would fail).
run 1 "mkdir -p /mnt/fs1/cw/sub && mkfifo /mnt/ref/cwgo && cd /mnt/fs1/cw/sub &&
  (setsid python3 -c 'import os; open(\"/mnt/ref/cwgo\").read(); print(os.getcwd())' > $disks/cw.out 2>&1 &)"
expect 0
run 2 "cd /mnt/fs1/cw/sub && for i in 1 2 3; do
  touch n\$i && rm n\$i && touch ../x\$i && mkdir ../d\$i && rmdir ../d\$i && chmod 755 . && sleep 0.5; done"
expect 0
sleep 1
on 1 "echo > /mnt/ref/cwgo" || fail "the process in cw/sub did not wait"
wait_on 1 "[ -s $disks/cw.out ]" || fail "the process in cw/sub did not answer"
[ "$(cat "$disks/cw.out")" = /mnt/fs1/cw/sub ] || fail "getcwd in cw/sub: $(cat "$disks/cw.out")"
# Renamed on node 2, the directory's old name is gone on node 1 at once.
run 1 "stat -c %i /mnt/fs1/cw/sub"
expect 0
ino=$out
run 2 "mv /mnt/fs1/cw/sub /mnt/fs1/cw/moved"
expect 0
run 1 "stat -c %i /mnt/fs1/cw/moved; stat /mnt/fs1/cw/sub 2>&1 | grep -c 'No such file'"
[ "$(echo $out)" = "$ino 1" ] || fail "node 1 after the rename: $out"

# ENOSPC: a write that fills the file system part way answers the bytes it
# wrote, so that the file's size is what the writes answered; where the
# space ends inside a write varies, so the file system is filled three
# times.
cat > "$disks/fill.py" <<'EOF'
import errno, os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o644)
buf = os.urandom(8 << 20)
def free():
    st = os.statvfs(sys.argv[1])
    return st.f_bavail * st.f_frsize
room = free()
for round in range(3):
    total = 0
    try:
        while True: total += os.write(fd, buf)
    except OSError as e:
        print(errno.errorcode[e.errno], total == os.fstat(fd).st_size, total)
    os.ftruncate(fd, 0)
    os.lseek(fd, 0, 0)
    end = time.time() + 60
    while free() < room * 3 // 4 and time.time() < end:
        time.sleep(0.2)
EOF
run 1 "python3 $disks/fill.py /mnt/fs1/fill"
expect 0
[ "$(awk '{print $1, $2}' <<<"$out" | sort -u)" = "ENOSPC True" ] && [ "$(wc -l <<<"$out")" = 3 ] ||
  fail "filling writes: $out"
run 2 "rm /mnt/fs1/fill"
expect 0

umount_ok 2
umount_ok 1
echo "PASS"
