#!/usr/bin/env bash
# Free space and inodes through a mount on a real daemon: the statistics
# follow a file written, cut down and removed, and a small file system
# whose inodes run out refuses the next create with ENOSPC, removes the
# directory of the files made until then and has every inode and block
# back afterwards.
#   mount_space_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
# One disk of 256 MiB: 1024 blocks of 256 KiB, 3072 inodes.
mount_cluster_up 1 256M 1
mount_ok 1
hold_if_asked

# The statistics: free blocks and free inodes.
space() {
  run 1 "stat -f -c '%f %d' /mnt/fs1"
  expect 0
  read -r free ifree <<<"$out"
}
# until_space BLOCKS INODES WHAT: the statistics reach both figures.
until_space() {
  wait_on 1 "[ \"\$(stat -f -c '%f %d' /mnt/fs1)\" = '$1 $2' ]" ||
    fail "$3: $(on 1 "stat -f -c '%f %d' /mnt/fs1") instead of $1 $2"
}
run 1 "stat -f -c '%b %f %a %c %d' /mnt/fs1"
expect 0
read -r total free avail itotal ifree <<<"$out"
[ "$total $itotal" = "1024 3072" ] || fail "totals: $out"
[ "$free" -gt 0 ] && [ "$free" -lt "$total" ] && [ "$avail" = "$free" ] || fail "free blocks: $out"
[ "$ifree" -gt 0 ] && [ "$ifree" -lt "$itotal" ] || fail "free inodes: $out"
# The free inodes are those the inode allocation map counts.
run 1 "$bin/vrdf fs1 -q"
grep -qx "Total number of free inodes: $ifree" <<<"$out" || fail "df -i says $ifree, vrdf: $out"
free0=$free ifree0=$ifree
# A file of 16 blocks takes them and an inode once it is written out; cut
# to nothing, it gives the blocks back once its frees are flushed.
run 1 "head -c 4M /dev/urandom > /mnt/fs1/big && sync && df /mnt/fs1 && df -i /mnt/fs1"
expect 0
space
[ "$free" -le $((free0 - 16)) ] || fail "free blocks $free after writing 16 from $free0"
[ "$ifree" = $((ifree0 - 1)) ] || fail "free inodes $ifree after a create from $ifree0"
run 1 "truncate -s 0 /mnt/fs1/big"
expect 0
until_space "$free0" $((ifree0 - 1)) "the truncated file's blocks"
# Removed, its inode comes back.
run 1 "rm /mnt/fs1/big"
expect 0
until_space "$free0" "$ifree0" "after the remove"

# Files made until the inodes run out: the next create answers ENOSPC and
# nothing else; the directory of them all is then removed.
run 1 "mkdir /mnt/fs1/many && cd /mnt/fs1/many && n=0 &&
  while : > f\$n; do n=\$((n + 1)); done; echo made \$n"
expect 0
made=$(sed -n 's/^made //p' <<<"$out")
[ "$made" -ge $((ifree0 - 16)) ] || fail "only $made files made of $ifree0 free inodes: $out"
grep -q "f$made: No space left on device$" <<<"$out" && [ "$(wc -l <<<"$out")" = 2 ] ||
  fail "the create past the last inode: $out"
run 1 "stat -f -c %d /mnt/fs1"
expect 0 0
run 1 "timeout 120 rm -rf /mnt/fs1/many && ls -A /mnt/fs1"
expect 0
[ -z "$out" ] || fail "left after rm -rf: $out"
until_space "$free0" "$ifree0" "after rm -rf"
echo "mount space test passed"
