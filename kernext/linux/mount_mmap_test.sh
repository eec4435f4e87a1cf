#!/usr/bin/env bash
# Mapped files and direct transfers through the mounts of two nodes, with
# the probe's steps: stores through a shared mapping reach read(2) on both
# nodes; a mapping on node 2 sees node 1's store after its next fault; a
# private mapping's store stays private; a node's first writable mapping
# of a file it maps for reading stores for the other node too; node 2's
# mapping of a file node 1 truncates faults with SIGBUS past the new end,
# as Linux gives; the kernel reads a mapped file ahead by one read
# request's worth, and node 1's write into what node 2 read ahead is seen
# by node 2's mapping; the daemon's mmap dump counts the page-ins; a
# program copied in runs from the mount on the other node; O_DIRECT writes
# and reads meet buffered ones of the other node, go to the disks past the
# cache, and an unaligned one gives EINVAL; an ordinary user cannot map for
# writing what it may only read; an ordinary user's processes that map
# and close their files at once end no mount; write(2)s and closes of a
# written file meanwhile a mapping is paged in make no drop of mapped pages
# wait out its time, nor do the defragmenter's moves and the repair of a
# replication change of a file whose mapping is paged in; two nodes that take turns on one mapped page under an
# fcntl lock lose no change, nor does sqlite in WAL mode committing from
# both.
#   mount_mmap_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR PROBE
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
probe=$(realpath "$6")
name=$("$nodes" name kmm $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
# Files may have a second copy (made by a replication change).
mount_cluster_up 2 1G 2 "-R 2"
mount_ok 1
mount_ok 2
hold_if_asked

# run_ok I CMD LINE...: CMD on node I succeeds and prints exactly LINEs.
run_ok() {
  local i=$1 cmd=$2
  shift 2
  run "$i" "$cmd"
  expect 0
  local want
  want=$(printf '%s\n' "$@")
  [ "$out" = "$want" ] || fail "node $i: '$cmd' printed '$out', not '$want'"
}
# in_background I NAME CMD: CMD runs on node I, its output in $disks/NAME.
in_background() {
  rm -f "$disks/$2" "$disks/$2.go"
  on "$1" "$3 > $disks/$2 2>&1" &
}
# go_when_started I NAME: once the step's first line is out, it goes on.
go_when_started() {
  wait_on "$1" "[ -s $disks/$2 ]" || fail "node $1: $2 did not start"
  touch "$disks/$2.go"
  wait
}
f=/mnt/fs1/m

run_ok 1 "head -c 100000 /dev/zero > $f && $probe store $f 5000 hello" ok
run_ok 1 "dd if=$f bs=1 skip=5000 count=5 status=none; echo" hello
run_ok 2 "dd if=$f bs=1 skip=5000 count=5 status=none; echo" hello
run_ok 2 "$probe load $f 5000 5" hello
# The daemon's mmap dump shows the module's counts of node 2's page-ins.
mmap_reads=$(on 2 "$bin/karvadm dump mmap" | awk '$2 == "reads" { print $1 }')
[ "${mmap_reads:-0}" -gt 0 ] || fail "the mmap dump counted no page-in: '$mmap_reads'"

# Node 2 holds the page mapped while node 1 stores into its own mapping.
in_background 2 watch "$probe watch $f 5000 5 $disks/watch.go"
wait_on 2 "[ -s $disks/watch ]" || fail "the watch did not start"
run_ok 1 "$probe store $f 5000 world" ok
go_when_started 2 watch
[ "$(cat "$disks/watch")" = $'hello\nworld' ] || fail "node 2's mapping saw: $(cat "$disks/watch")"

run_ok 2 "$probe private $f 5000 PRIV!" 'PRIV!'
run_ok 1 "$probe load $f 5000 5" world

# A node's first writable mapping of a file it holds mapped for reading:
# the stored page reaches the other node.
in_background 2 watch2 "$probe watch $f 5000 5 $disks/watch2.go"
wait_on 2 "[ -s $disks/watch2 ]" || fail "the second watch did not start"
run_ok 2 "$probe store $f 5000 again" ok
go_when_started 2 watch2
[ "$(cat "$disks/watch2")" = $'world\nagain' ] || fail "node 2's own mapping saw: $(cat "$disks/watch2")"
run_ok 1 "$probe load $f 5000 5" again

# Node 1 truncates a file that node 2 maps and has read beyond the new end.
run_ok 1 "yes a | tr -d '\\n' | head -c 20000 > /mnt/fs1/t && echo ok" ok
in_background 2 touch "$probe touch /mnt/fs1/t 20000 12000 $disks/touch.go"
wait_on 2 "[ -s $disks/touch ]" || fail "the touch did not start"
run_ok 1 "truncate -s 4096 /mnt/fs1/t && echo ok" ok
go_when_started 2 touch
[ "$(cat "$disks/touch")" = $'97\nSIGBUS' ] || fail "node 2's mapped read past the end: $(cat "$disks/touch")"

# Node 2's fault at the start of a file reads ahead past 300000 (512 KiB);
# node 1 then writes there.
for i in 1 2; do
  run_ok $i "cat /sys/class/bdi/\$(mountpoint -d /mnt/fs1)/read_ahead_kb" 512
done
run_ok 1 "yes a | tr -d '\\n' | head -c 1048576 > /mnt/fs1/ra && echo ok" ok
in_background 2 ahead "$probe touch /mnt/fs1/ra 1048576 0 $disks/ahead.go 300000"
wait_on 2 "grep -qsE 'resident|absent' $disks/ahead" || fail "the read-ahead watch did not start"
run_ok 1 "printf b | dd of=/mnt/fs1/ra bs=1 seek=300000 conv=notrunc status=none && echo ok" ok
go_when_started 2 ahead
[ "$(cat "$disks/ahead")" = $'97\nresident\n98' ] ||
  fail "node 2's mapping read ahead and after node 1's write: $(cat "$disks/ahead")"

run_ok 1 "cp /bin/ls /mnt/fs1/ls && echo ok" ok
run 2 "/mnt/fs1/ls /mnt/fs1"
expect 0 ls

run_ok 1 "$probe dwrite /mnt/fs1/d 0 xyz 8192" ok
run_ok 2 "head -c 6 /mnt/fs1/d; echo; stat -c %s /mnt/fs1/d" xyzxyz 8192
run_ok 2 "echo BUFFERED | dd of=/mnt/fs1/d conv=notrunc status=none && echo ok" ok
run_ok 1 "$probe dread /mnt/fs1/d 0 512 | head -n 1" BUFFERED
run 1 "$probe dwrite /mnt/fs1/d 100 xyz 512"
expect 1 "pwrite: EINVAL"
run 1 "$probe dread /mnt/fs1/d 0 100"
expect 1 "pread: EINVAL"
# An O_DIRECT overwrite of blocks on disk and an O_DIRECT read go to the
# disks past the cache: node 1's daemon serves them as direct requests
# (type 40), and node 2 reads the new bytes through its cache.
dio_served() { on 1 "$bin/karvadm dump mb" | awk '$2 == "type" && $3 == 40 { n = $1 } END { print n + 0 }'; }
before=$(dio_served)
run_ok 1 "$probe dwrite /mnt/fs1/d 0 abc 8192" ok
run_ok 2 "head -c 6 /mnt/fs1/d; echo; stat -c %s /mnt/fs1/d" abcabc 8192
run_ok 1 "$probe dread /mnt/fs1/d 0 512 | head -c 6; echo" abcabc
after=$(dio_served)
[ "$after" -ge $((before + 2)) ] || fail "the direct transfers did not reach the daemon's direct path: $before, then $after"

as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
run_ok 1 "chmod 644 $f && $as_nobody $probe load $f 5000 5" again
run 1 "$as_nobody $probe store $f 5000 evil"
expect 1 "map: EACCES"
run_ok 2 "$probe load $f 5000 5" again
# Processes of an ordinary user open, map, store, load and close their
# files over and over: the kernel's releases come after close(2) and cross
# one another and the next open's page-ins, and every mapping is counted
# and ended once (the module would otherwise end one below none, and the
# node's mounts with it).
run_ok 1 "mkdir /mnt/fs1/churn && chown 65534 /mnt/fs1/churn && $as_nobody $probe churn /mnt/fs1/churn 4 2000 7" ok

# write(2)s into a file whose mapping a thread pages in meanwhile: the
# write-behind prefetch's lock leaves the mapped pages to the kernel, so no
# drop of them waits out its time for a page-in that waits for that lock.
ran_out() { on 1 "grep -c 'went on without the kernel' /tmp/host.log || true"; }
run_ok 1 "head -c 1048576 /dev/urandom > /mnt/fs1/pw && echo ok" ok
before=$(ran_out)
run_ok 1 "$probe pagedwrites /mnt/fs1/pw 10000" ok
[ "$(ran_out)" = "$before" ] ||
  fail "drops of mapped pages that waited out their time: $before before, $(ran_out) after"
# Closes of a file written whole meanwhile its mapping is paged in: each
# shrinks the partial last block under a lock that leaves the mapped pages
# alone (the shrink changes no byte), so again no drop waits out its time.
run_ok 1 "head -c 200000 /dev/urandom > /mnt/fs1/pc && echo ok" ok
before=$(ran_out)
run_ok 1 "$probe pagedcloses /mnt/fs1/pc 200" ok
[ "$(ran_out)" = "$before" ] ||
  fail "closes' drops of mapped pages that waited out their time: $before before, $(ran_out) after"
# The defragmenter's moves (over a file system with scattered free space)
# and the repairs of replication changes, of a file whose mapping is paged
# in meanwhile: neither changes a byte of the file, and each takes the
# file's ranges under a lock that leaves the mapped pages alone, so again no
# drop waits out its time; the file reads back as it was written.
chattr=$(cd "$bin/../util" && pwd)/vrchattr
on 1 "bash $src/defrag/defrag_fragment.sh /mnt/fs1/frag 60 >/dev/null"
run_ok 1 "head -c 900000 /dev/urandom > /mnt/fs1/pd && md5sum /mnt/fs1/pd > $disks/pd.md5 && echo ok" ok
before=$(ran_out)
in_background 1 paged "$probe paged /mnt/fs1/pd $disks/paged.go"
wait_on 1 "[ -s $disks/paged ]" || fail "the page-ins of /mnt/fs1/pd did not start"
for k in 1 2 3 4 5 6; do
  run 1 "$bin/vrdefragfs fs1"
  expect 0
  run 1 "$chattr -r $((k % 2 + 1)) /mnt/fs1/pd"
  expect 0
done
go_when_started 1 paged
[ "$(cat "$disks/paged")" = $'paging\nok' ] || fail "the page-ins of /mnt/fs1/pd: $(cat "$disks/paged")"
[ "$(ran_out)" = "$before" ] ||
  fail "defragmenter's and repairs' drops of mapped pages that waited out their time: $before before, $(ran_out) after"
run_ok 1 "md5sum -c --quiet $disks/pd.md5 && echo ok" ok

# The two nodes take turns on one mapped page under an fcntl lock, each
# raising the counter by one each time it holds the lock: a store that a
# revoke did not write back before the other node read the page again
# would be lost.
run_ok 1 "head -c 8192 /dev/zero > /mnt/fs1/turns && echo ok" ok
in_background 2 turns "$probe turns /mnt/fs1/turns 100 200"
run_ok 1 "$probe turns /mnt/fs1/turns 100 200" ok
wait
[ "$(cat "$disks/turns")" = ok ] || fail "node 2's turns: $(cat "$disks/turns")"
for i in 1 2; do
  run_ok $i "od -An -tu4 -j100 -N4 /mnt/fs1/turns | tr -d ' '" 400
done
# sqlite in WAL mode, whose index is such a mapping, commits from both
# nodes at once and loses none.
if command -v sqlite3 > /dev/null; then
  run_ok 1 "sqlite3 /mnt/fs1/w.db 'PRAGMA journal_mode=WAL; CREATE TABLE t(node INT, i INT);'" wal
  for i in 1 2; do
    { echo ".timeout 60000"; for k in $(seq 1 200); do echo "INSERT INTO t VALUES($i, $k);"; done; } > "$disks/commits$i.sql"
  done
  in_background 2 commits "sqlite3 /mnt/fs1/w.db < $disks/commits2.sql && echo ok"
  run_ok 1 "sqlite3 /mnt/fs1/w.db < $disks/commits1.sql && echo ok" ok
  wait
  [ "$(cat "$disks/commits")" = ok ] || fail "node 2's commits: $(cat "$disks/commits")"
  for i in 1 2; do
    run_ok $i "sqlite3 /mnt/fs1/w.db 'SELECT node, count(*) FROM t GROUP BY node; PRAGMA integrity_check;'" \
      '1|200' '2|200' ok
  done
else
  echo "SKIP: sqlite3 is not installed (scripts/install-deps.sh installs it): no WAL commits from two nodes"
fi

# A file that was mapped, and one that a copy read through the kernel's
# page cache (cat's copy_file_range), are looked up again after the mount
# is made anew: the mappings left nothing of the old mount behind.
run_ok 1 "cat $f > /mnt/fs1/copied && cmp -s $f /mnt/fs1/copied && echo ok" ok
umount_ok 1
mount_ok 1
run_ok 1 "stat -c %s $f /mnt/fs1/copied | tr '\\n' ' '" "$(on 2 "stat -c %s $f $f | tr '\\n' ' '")"
echo PASS
