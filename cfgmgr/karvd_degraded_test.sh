#!/usr/bin/env bash
# A two-replica file system over three file disks
# on two real daemons with one disk failed: mounted with the disk missing,
# files written meanwhile are truncated with the daemon running; a disk cut
# short is a failed disk, the mount degraded and naming it, every file
# readable; the replication of a file changed down and up is carried out
# at once, and a disk removed afterwards leaves every file readable; bad
# input to the disk commands is refused with a message.
# With "restart", the disk that was missing while files were written is
# then started again and every disk must be up; then a disk cut short
# under the mount fails as a missing one.
#   karvd_degraded_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [restart]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
restart=${6:-}
extra_cfg="pagepool 16M"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 200M 3 "-m 2 -M 2 -r 2 -R 2"
d1=$disks/d1
for i in 1 2; do mount_ok "$i"; done
run 1 "cd /mnt/fs1 && for i in 1 2 3 4; do head -c \$((i * 300000)) /dev/urandom > f\$i; done && sync && md5sum f*"
expect 0
sums=$out
# Replication changed down and up is carried out at once: with any one
# disk missing afterwards g is still read whole.
chattr=$(cd "$bin/../util" && pwd)/vrchattr
run 1 "cd /mnt/fs1 && head -c 2000000 /dev/urandom > g && sync && $chattr -r 1 g && $chattr -r 2 g && md5sum g"
expect 0
gsum=$out
# The disk commands take the forms their usage lines print.
truncate -s 200M "$disks/d4" "$disks/d5"
run 1 "$bin/vradddisk fs1 '$disks/d4:file:512:4:1:1'"
expect 0
run 1 "$bin/vrrpldisk fs1 '$disks/d4' '$disks/d5:file:512:4:1:1'"
expect 0
run 1 "$bin/vrlsdisk fs1; cd /mnt/fs1 && md5sum f1 f2 f3"
[ "$rc" = 0 ] && grep -q "^$disks/d5 " <<<"$out" && ! grep -q "^$disks/d4 " <<<"$out" &&
  grep -qF "$(head -1 <<<"$sums")" <<<"$out" || fail "after the add and the replace: $out"
for i in 2 1; do umount_ok "$i"; done
# without DISK: g read on node 1, then the disk back in service.
without() {
  mv "$1" "$1.away"
  mount_ok 1
  run 1 "cd /mnt/fs1 && md5sum g"
  [ "$rc" = 0 ] && [ "$out" = "$gsum" ] || fail "g without $1: $out"
  umount_ok 1
  mv "$1.away" "$1"
  mount_ok 1
  run 1 "$bin/vrchdisk fs1 start -d '$1' && $bin/vrlsdisk fs1 -e"
  expect 0 "All disks up and ready"
  umount_ok 1
}
without "$disks/d2"
without "$disks/d3"

# d1 cut short: failed, as a missing one; then the whole disk back (a
# disk extended with zeros has lost what it held, which no start restores).
sums=$(grep -v ' f4$' <<<"$sums")
cp --sparse=always "$d1" "$d1.whole"
truncate -s 60M "$d1"
mount_fs 1
[ "$rc" = 0 ] && grep -q "unavailable disks" <<<"$out" && grep -qF "$d1" <<<"$out" ||
  fail "the mount over a short disk: $rc: $out"
run 1 "cd /mnt/fs1 && md5sum f1 f2 f3"
[ "$rc" = 0 ] && [ "$out" = "$sums" ] || fail "the files over a short disk: $out"
umount_ok 1
mv "$d1.whole" "$d1"
mount_ok 1
run 1 "$bin/vrchdisk fs1 start -d '$d1' && $bin/vrlsdisk fs1 -e"
expect 0 "All disks up and ready"
umount_ok 1

# d1 missing: written and truncated meanwhile, on both nodes.
mv "$d1" "$d1.away"
mount_fs 1
expect 0 "Warning: mount detected 1 unavailable disks. Use 'qxlsdisk fs1' to see details."
mount_ok 2
run 1 "cd /mnt/fs1 && head -c 700000 /dev/urandom > t1 && head -c 700000 /dev/urandom > t2 && sync &&
  truncate -s 0 t1 && truncate -s 1000 t2 && : > f4 && stat -c %s t1 t2 f4"
expect 0
[ "$(tr '\n' ' ' <<<"$out")" = "0 1000 0 " ] || fail "the sizes after the truncations: $out"
run 2 "cd /mnt/fs1 && head -c 500000 /dev/urandom > t3 && truncate -s 0 t3 && md5sum f1 f2 f3 && md5sum g"
expect 0
[ "$(tail -1 <<<"$out")" = "$gsum" ] || fail "g without d1: $out"
run 1 "kill -0 \$(cat /tmp/d.pid) && [ ! -s /tmp/d.rc ]"
expect 0
for i in 2 1; do umount_ok "$i"; done
mv "$d1.away" "$d1"

# Bad input to the disk commands: each says what is wrong and fails.
run 1 "$bin/vrcrfs fsq -F /nonexistent/descfile"
[ "$rc" != 0 ] && grep -q "/nonexistent/descfile: No such file or directory" <<<"$out" ||
  fail "vrcrfs -F of no file: $rc: $out"
run 1 "$bin/vrcrfs '' -d '$disks/dq:file:512:1:1:1'"
expect 22 "Device '' is incorrect."
run_unmounted 1 "$bin/vrfsck fs1 -n -N all,nosuch"
[ "$rc" != 0 ] && grep -qxF "Value 'all,nosuch' for option '-N' is incorrect." <<<"$out" ||
  fail "vrfsck -N all,nosuch: $rc: $out"

# The disk missing while files were written, started again: the start's
# scan runs on both nodes, though only node 1 mounts; afterwards d1 holds
# what it missed, so the files read the same with d2 gone.
if [ "$restart" = restart ]; then
  mount_ok 1
  run 1 "$bin/vrchdisk fs1 start -d '$d1' && $bin/vrlsdisk fs1 -e"
  expect 0 "All disks up and ready"
  run 1 "cd /mnt/fs1 && ls && md5sum f1 f2 f3 f4 t1 t2 t3"
  expect 0
  whole=$out
  umount_ok 1
  mv "$disks/d2" "$disks/d2.away"
  mount_ok 1
  run 1 "cd /mnt/fs1 && ls && md5sum f1 f2 f3 f4 t1 t2 t3"
  [ "$rc" = 0 ] && [ "$out" = "$whole" ] || fail "the files without d2 after the start: $out"
  umount_ok 1
  mv "$disks/d2.away" "$disks/d2"
  mount_ok 1
  run 1 "$bin/vrchdisk fs1 start -d '$disks/d2' && $bin/vrlsdisk fs1 -e"
  expect 0 "All disks up and ready"

  # d1 cut short under the mount: the first I/O past its end fails it as
  # a missing disk, named; no write grows it again, and every file reads the
  # same on both nodes.
  mount_ok 2
  truncate -s 1M "$d1"
  run 1 "cd /mnt/fs1 && for i in 1 2 3 4 5 6; do head -c 3000000 /dev/urandom > h\$i; done && sync && md5sum f1 f2 f3 h*"
  expect 0
  written=$out
  [ "$(stat -c %s "$d1")" = 1048576 ] || fail "the short disk grew again: $(stat -c %s "$d1")"
  run 1 "$bin/vrlsdisk fs1 -e"
  grep -q "^$d1 .* down" <<<"$out" || fail "the short disk not down: $out"
  on 1 "grep -qF 'rc = 5. Physical volume $d1.' /tmp/d.err" || fail "the short disk not named"
  run 2 "cd /mnt/fs1 && md5sum f1 f2 f3 h*"
  [ "$rc" = 0 ] && [ "$out" = "$written" ] || fail "the files after the disk was cut short: $out"
  for i in 2 1; do umount_ok "$i"; done
fi
echo "degraded disk test passed"
