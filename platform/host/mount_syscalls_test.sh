#!/usr/bin/env bash
# Ordinary system calls on a mount of real daemons beside tmpfs: the cases
# of syscall_cases.py (renames, link counts, open unlinked files, holes and
# large offsets, opens, times, symbolic links, name lengths, listings while
# names change, statfs, special files, fallocate) on node 1's mount and on
# a tmpfs there, then what node 2 sees of changes node 1 made to files it
# had looked at; the two outputs must be the same line for line.
#   mount_syscalls_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
name=$("$nodes" name sc $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
cases="cd / && /usr/bin/python3 $src/platform/host/syscall_cases.py"
mount_cluster_up 2
mount_ok 1
mount_ok 2

t=/tmp/sc-tmpfs
run 1 "mkdir -p $t && mount -t tmpfs sc $t && mkdir $t/r $t/x && $cases tmpfs run $t/r &&
       for step in make look change look; do
         $cases tmpfs \$step $t/x || exit 1; done"
[ "$rc" = 0 ] || fail "the cases failed on tmpfs: $out"
linux=$out
# Node 2 looks at the files before node 1 changes them, so that what its
# kernel kept is what it must see anew.
run 1 "mkdir /mnt/fs1/r /mnt/fs1/x && $cases karv run /mnt/fs1/r && $cases karv make /mnt/fs1/x"
[ "$rc" = 0 ] || fail "the cases failed on the mount: $out"
here=$out
for step in "2 look" "1 change" "2 look"; do
  run ${step% *} "$cases karv ${step#* } /mnt/fs1/x"
  [ "$rc" = 0 ] || fail "node ${step% *}: ${step#* } failed: $out"
  [ -z "$out" ] || here+=$'\n'$out
done
diff <(echo "$linux") <(echo "$here") ||
  fail "the mount answers otherwise than tmpfs (< tmpfs, > karv)"
echo "$here"
echo "ok"
