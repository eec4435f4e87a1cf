#!/usr/bin/env bash
# Mount options and the end of an unmount on a real daemon: "ro" from the
# site's file system list or from the helper's command line makes a
# read-only mount that Linux shows and the module keeps (writes, truncates
# and hole punches are refused with EROFS even when Linux is told to let
# them through); "rw" again writes.  A mount right after the unmount of a
# mount that knew many inodes succeeds; one after a lazy unmount (umount -l)
# with a file open says why it cannot be made until the file is closed.
#   karvd_mount_opts_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [FILES]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
files=${6:-1500}
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 1 1G 2 "-N $((files + 1000))"
m=/mnt/fs1
site() { on 1 "sed -i 's/^fs1 r[ow],/fs1 $1,/' /var/karv/etc/filesystems"; }
options() { on 1 "awk '\$2 == \"$m\" { print \$4 }' /proc/mounts"; }

mount_ok 1
run 1 "echo kept > $m/f && mkdir $m/d"
expect 0
umount_ok 1

# Each refusal as its program reports it: "Read-only file system".
refused() {
  local what
  for what in "echo x > $m/f" "echo x >> $m/f" "truncate -s 1 $m/f" "fallocate -p -o 0 -l 1 $m/f" \
              "mkdir $m/e" "rm $m/f" "touch $m/g"; do
    run 1 "$what"
    [ "$rc" != 0 ] && grep -q "Read-only file system" <<<"$out" || fail "'$what' on a read-only mount: $rc $out"
  done
  run 1 "cat $m/f && ls $m"
  expect 0 "kept"
}
# How "ro" was asked: in the site's list, or as the helper's options word.
for how in site line; do
  if [ $how = site ]; then
    site ro
    mount_ok 1
  else
    site rw
    run 1 "$bin/karvmount M:fs1 0 node fs1 stub ro"
    expect 0
    mounted 1 || fail "fs1 not on $m with ro asked on the command line"
  fi
  [[ ",$(options)," == *,ro,* ]] || fail "$how: /proc/mounts shows '$(options)'"
  refused
  # Linux told to write: the module itself refuses.
  run 1 "mount -i -o remount,rw $m"
  expect 0
  [[ ",$(options)," == *,rw,* ]] || fail "$how: not remounted rw: '$(options)'"
  refused
  umount_ok 1
done

# Read-write again.  Right after the unmount of a mount that knew and
# changed many inodes (the file system's end runs after the kernel's, and
# the daemon writes them back), the next mount finds it unmounted.
site rw
mount_ok 1
[[ ",$(options)," == *,rw,* ]] || fail "/proc/mounts shows '$(options)'"
run 1 "echo more >> $m/f && mkdir $m/many && cd $m/many && touch \$(seq $files) && ls -l | wc -l &&
  cd / && umount $m && $bin/karvmount M:fs1 && cat $m/f"
expect 0 "more"
grep -qx "$((files + 1))" <<<"$out" || fail "the names made: $out"
mounted 1 || fail "fs1 not on $m right after the unmount"
run 1 "ls $m/many | wc -l"
expect 0 "$files"

# A lazy unmount while a file is open: the file system stays in use until
# the file is closed, and a mount meanwhile says so at once; after the
# close the mount succeeds.
run 1 "rm -f /tmp/lazy.go && mkfifo /tmp/lazy.go &&
  { (exec 3>>$m/f; echo held; read -r _ </tmp/lazy.go; echo kept-open >&3) >/tmp/lazy.out 2>&1 & } &&
  until grep -qs held /tmp/lazy.out; do sleep 0.1; done
  umount -l $m && ! grep -q ' $m ' /proc/mounts && timeout 20 $bin/karvmount M:fs1"
[ "$rc" = 16 ] && grep -q "unmounted lazily (umount -l) and files opened through $m are still open" <<<"$out" ||
  fail "a mount after a lazy unmount with a file open: status $rc: $out"
run 1 "echo go > /tmp/lazy.go"
expect 0
mount_ok 1
run 1 "tail -1 $m/f"
expect 0 "kept-open"
umount_ok 1
echo "PASS"
