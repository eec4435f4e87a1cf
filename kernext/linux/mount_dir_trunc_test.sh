#!/usr/bin/env bash
# Truncate, hole punch, fsync, directory reading and links through a mount
# on one real daemon: a punched hole reads zeros and gives its blocks back,
# and is refused where a write is; a truncate's file removed and the file
# system unmounted and mounted again cleanly; ftruncate and fsync through a
# descriptor; a long link target read back; a large directory listed a few
# entries a call, also while another process adds names and the directory
# splits, and removed whole.  NAMES (default 5000) sizes the directory.
#   mount_dir_trunc_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR PROBE [NAMES]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
probe=$(realpath "$6")
names=${7:-5000}
. "$src/cfgmgr/karvd_mount_lib.sh"
# More inodes than the default, for the large directory.
mount_cluster_up 1 1G 2 "-N $((names * 2 + 1000))"
mount_ok 1
hold_if_asked
m=/mnt/fs1
bs=262144

# A hole punched in the second of four blocks: zeros read back there, the
# data around it stays, and the block goes back to the file system.
run 1 "head -c $((4 * bs)) /dev/urandom > /tmp/orig && cp /tmp/orig $m/h && sync $m/h &&
  stat -c %b $m/h"
expect 0
before=$out
run 1 "fallocate -p -o $bs -l $bs $m/h && stat -c '%s %b' $m/h"
expect 0
[ "$out" = "$((4 * bs)) $((before - bs / 512))" ] ||
  fail "size and blocks after the punch: '$out', $before blocks before"
run 1 "cmp -n $bs $m/h /tmp/orig && cmp -i $((2 * bs)) $m/h /tmp/orig &&
  cmp -i $bs -n $bs $m/h /dev/zero && echo same"
expect 0 "same"
# A punch within a block zeros its bytes and keeps the block.
run 1 "$probe punch $m/h 100 50 rw && stat -c %b $m/h &&
  cmp -i 100 -n 50 $m/h /dev/zero && cmp -n 100 $m/h /tmp/orig && echo same"
expect 0 "same"
grep -qx "$((before - bs / 512))" <<<"$out" || fail "blocks after a punch within a block: $out"
# A punch is a write: refused through a descriptor opened to read only, and
# nothing changes.
run 1 "$probe punch $m/h $((2 * bs)) $bs ro"
expect 1 "EBADF"
run 1 "cmp -i $((2 * bs)) $m/h /tmp/orig && echo same"
expect 0 "same"

# A punch over a whole block and the fragment after it, the file's end
# (the fragment keeps its subblocks until the punch reaches it): zeros,
# the size kept, no block left.
run 1 "head -c $((bs + 37856)) /dev/urandom > $m/fr && fallocate -p -o 0 -l $((bs + 37856)) $m/fr &&
  cmp -n $((bs + 37856)) $m/fr /dev/zero && stat -c '%s %b' $m/fr"
expect 0 "$((bs + 37856)) 0"
run 1 "rm $m/fr"
expect 0

# Preallocated blocks written in part keep their space: the written bytes
# and zeros around them read back, and the checker below finds every block
# the file holds allocated in the map (a written block's space once went
# back to the free space while the file still held it).
run 1 "fallocate -l $((3 * bs)) $m/pre && printf written | dd of=$m/pre bs=1 seek=$((bs + 100)) conv=notrunc status=none &&
  cmp -n $((bs + 100)) $m/pre /dev/zero && cmp -i $((bs + 107)) -n $((2 * bs - 107)) $m/pre /dev/zero &&
  dd if=$m/pre bs=1 skip=$((bs + 100)) count=7 status=none && echo && stat -c %s $m/pre"
[ "$rc" = 0 ] && [ "$out" = $'written\n'"$((3 * bs))" ] || fail "a preallocated file written in part: $out"

# A file truncated by name (the truncate's own open) and removed, and a
# directory removed, leave nothing open: their inodes are free again, the
# file system unmounts and mounts again, and the punched file reads as
# before.
free_inodes() {
  run 1 "$bin/vrdf fs1 -q"
  expect 0
  sed -n 's/^Total number of free inodes: //p' <<<"$out"
}
inodes=$(free_inodes)
[ -n "$inodes" ] || fail "no free inode count in: $out"
run 1 "echo data > $m/t && truncate -s 2 $m/t && rm $m/t && mkdir $m/d && rmdir $m/d && ls $m | tr '\\n' ' '"
expect 0 "h pre "
umount_ok 1
fsck_after_unmount
expect 0 "File system is clean."
mount_ok 1
on 1 "! grep -q 'unmounted by the system' /tmp/d.err" ||
  fail "the daemon unmounted: $(on 1 'tail /tmp/d.err')"
[ "$(free_inodes)" = "$inodes" ] || fail "free inodes $(free_inodes), $inodes before"
run 1 "cmp -i 100 -n 50 $m/h /dev/zero && cmp -i $bs -n $bs $m/h /dev/zero &&
  cmp -i $((2 * bs)) $m/h /tmp/orig && echo same"
expect 0 "same"

# ftruncate and fsync through a descriptor: down within a block keeps the
# bytes before the new end, up past the end reads zeros, and the size holds
# after a remount below.
run 1 "printf abcdefgh > $m/ft && $probe ftruncate $m/ft 3 && $probe ftruncate $m/ft $((bs + 5)) &&
  head -c 4 $m/ft | od -A n -t x1 && cmp -i 3 -n $bs $m/ft /dev/zero && echo zeros"
[ "$out" = $'3\n'"$((bs + 5))"$'\n 61 62 63 00\nzeros' ] || fail "ftruncate and fsync: $out"
# fsync of a file written through the mount, and of a directory.
run 1 "head -c $((2 * bs + 7)) /dev/urandom > /tmp/synced && cp /tmp/synced $m/s &&
  sync $m/s && sync $m && echo synced"
expect 0 "synced"

# A link's target of a thousand bytes reads back whole.
target=$(printf 'x%.0s' $(seq 1000))
run 1 "ln -s $target $m/long && readlink $m/long"
expect 0 "$target"

# A directory of many names listed a few entries a call: "." and ".."
# first, then every name exactly once.
buf=100
inodes=$(free_inodes)
run 1 "mkdir $m/big && cd $m/big && seq -f n%05g $names | xargs touch && stat -c %s $m/big"
expect 0
dirsize=$out
on 1 "seq -f n%05g $names > /tmp/names && (echo .; echo ..; cat /tmp/names) | sort > /tmp/all"
run 1 "$probe list $m/big $buf > /tmp/listed && head -2 /tmp/listed && sort /tmp/listed | cmp - /tmp/all &&
  echo same"
[ "$out" = $'.\n..\nsame' ] || fail "the listing of $names names: $out"
# The same while another process adds names after every call, so that the
# directory's blocks split: "." and ".." first, every old name once, no
# name twice.  A buffer of some 25 entries, 8 names added after each.
run 1 "$probe list $m/big $((buf * 8)) 8 > /tmp/listed && head -2 /tmp/listed && stat -c %s $m/big &&
  sort /tmp/listed | uniq -d | head -3 && grep -vc '^added-' /tmp/listed &&
  grep -v '^added-' /tmp/listed | sort | cmp - /tmp/all && echo same"
[ "$out" = $'.\n..\n'"$(on 1 "stat -c %s $m/big")"$'\n'"$((names + 2))"$'\nsame' ] ||
  fail "the listing while names are added: $out"
run 1 "ls $m/big | wc -l"
expect 0
added=$((out - names))
[ "$added" -gt 0 ] || fail "no names were added"
grown=$(on 1 "stat -c %s $m/big")
[ "$grown" -gt "$dirsize" ] || fail "the directory did not grow: $dirsize"
echo "directory of $names names: $dirsize bytes; $grown after $added names added" >&2

# What was truncated and synced is on disk: after a remount the sizes and
# the data are as they were.
umount_ok 1
mount_ok 1
run 1 "stat -c %s $m/ft && cmp $m/s /tmp/synced && ls $m/big | wc -l"
[ "$out" = "$((bs + 5))"$'\n'"$((names + added))" ] || fail "after a remount: $out"
# The whole directory removed gives every inode back.
run 1 "rm -rf $m/big && ls $m | tr '\\n' ' '"
expect 0 "ft h long pre s "
[ "$(free_inodes)" = "$inodes" ] || fail "free inodes $(free_inodes) after rm -rf, $inodes before"

echo "mount dir/trunc test passed"
