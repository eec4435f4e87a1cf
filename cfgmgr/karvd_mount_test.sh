#!/usr/bin/env bash
# A file system mounted through the mount helper on real daemons: the
# mount on the site's mount point, its statistics through the mount, a
# second mount of the same file system refused with "Already mounted.", the
# unmount of the mount point, a mount again after it, a forced unmount,
# and a daemon killed under a mount whose successor mounts it again.  With
# MODE cluster two daemons of cluster type LC each mount it, the second
# node first, and each makes and renames names beside the other's.
#   karvd_mount_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [MODE]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
mode=${6:-single}
n=2
[ "$mode" = single ] && n=1
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up $n

# The last node mounts first: in a cluster it is not the manager, and the
# manager, which has the file system open but not mounted, serves it the
# files whose metanode it is.
for i in $(seq $n -1 1); do
  mount_fs "$i"
  expect 0
  mounted "$i" || fail "node $i: fs1 not on /mnt/fs1: $(on "$i" 'cat /proc/mounts')"
  # The statistics come from the module: the name limit, the block size
  # and the total of the new file system.
  run "$i" "stat -f -c '%l %S %b' /mnt/fs1"
  expect 0 "255 262144 8192"
  mount_fs "$i"
  expect 16 "Cannot mount fs1: Already mounted."
done
hold_if_asked
# Ordinary programs on the mount; what they made is there after a remount.
# In a cluster node 1 is not the root's metanode when it starts (node 2
# mounted first), and each node sees the other's changes at once, removes
# of names the other node has looked up and read included.
if [ "$mode" = single ]; then
  run 1 "cd /mnt/fs1 && mkdir d1 && echo hello > d1/f && ln d1/f d1/g && ln -s f d1/s &&
    mv d1/g d1/h && cat d1/h && readlink d1/s && stat -c '%s %h' d1/f && rm d1/h && ls d1"
  expect 0 "hello"
  grep -qxF "6 2" <<<"$out" || fail "the file's size and links: $out"
  [ "$(tail -2 <<<"$out" | tr '\n' ' ')" = "f s " ] || fail "the directory after rm: $out"
else
  run 1 "cd /mnt/fs1 && mkdir d1 && echo hello > d1/f && ln d1/f d1/g && ln -s f d1/s &&
    mv d1/g d1/h && cat d1/h && readlink d1/s && stat -c '%s %h' d1/f && ls d1"
  [ "$(tr '\n' ' ' <<<"$out")" = "hello f 6 2 f h s " ] || fail "node 1's names: $out"
  run 2 "cd /mnt/fs1 && cat d1/f && ls d1 && mkdir d2 && echo two > x && ln x y && mv y z && ls"
  [ "$(tr '\n' ' ' <<<"$out")" = "hello f h s d1 d2 x z " ] || fail "node 2 after node 1's changes: $out"
  run 1 "cd /mnt/fs1 && ls && cat z && stat -c %h x && mv x d1/x && mv z d2/z && ls d1 d2"
  [ "$(tr '\n' ' ' <<<"$out")" = "d1 d2 x z two 2 d1: f h s x  d2: z " ] ||
    fail "node 1 after node 2's changes: $out"
  run 2 "cd /mnt/fs1 && ls . d1 d2 && cat d1/x"
  [ "$(tr '\n' ' ' <<<"$out")" = ".: d1 d2  d1: f h s x  d2: z two " ] || fail "node 2 after node 1's renames: $out"
  # Removes of what the other node made and read: a file whose last link
  # goes, one that keeps a link, a directory, a rename over a name.  Every
  # inode made here is free again afterwards, none freed twice.
  run 1 "$bin/vrdf fs1 -q | tail -1"
  free=$out
  run 1 "cd /mnt/fs1 && mkdir d3 && echo w > d3/w && echo old > d2/o && echo new > d2/n && cat d2/z"
  expect 0 "two"
  run 2 "cd /mnt/fs1 && cat d3/w d2/o d2/n && rm d1/h d3/w && rmdir d3 && ls . d1"
  [ "$(tr '\n' ' ' <<<"$out")" = "w old new .: d1 d2  d1: f s x " ] || fail "node 2's removes: $out"
  run 1 "cd /mnt/fs1 && ls && stat -c %h d1/f && mv d2/n d2/o && rm d1/x d2/z && ls d1 d2 && cat d2/o"
  [ "$(tr '\n' ' ' <<<"$out")" = "d1 d2 1 d1: f s  d2: o new " ] || fail "node 1's removes: $out"
  run 2 "cd /mnt/fs1 && ls . d1 d2 && cat d2/o && for x in d3 d1/h d1/x d2/z d2/n; do
    [ ! -e \$x ] || echo \$x is there; done"
  [ "$(tr '\n' ' ' <<<"$out")" = ".: d1 d2  d1: f s  d2: o new " ] || fail "node 2 after node 1's removes: $out"
  wait_on 1 "[ \"\$($bin/vrdf fs1 -q | tail -1)\" = '$free' ]" ||
    fail "inodes after the removes: $(on 1 "$bin/vrdf fs1 -q | tail -1"), before: $free"
  # The last link of a file that the other node read through its other
  # name goes on the node that made it: the file is destroyed although
  # node 1's kernel still knew the name node 2 removed.
  run 1 "cd /mnt/fs1 && echo k > d2/k && ln d2/k k"
  expect 0
  run 2 "cd /mnt/fs1 && cat k && rm d2/k"
  expect 0 "k"
  run 1 "rm /mnt/fs1/k"
  expect 0
  wait_on 1 "[ \"\$($bin/vrdf fs1 -q | tail -1)\" = '$free' ]" ||
    fail "inodes after the last link's remove: $(on 1 "$bin/vrdf fs1 -q | tail -1"), before: $free"
  run 1 "cd /mnt/fs1 && ls && [ ! -e d2/k ]"
  [ "$(tr '\n' ' ' <<<"$out")" = "d1 d2 " ] || fail "node 1 after the last link's remove: $out"
  run 2 "cd /mnt/fs1 && [ ! -e k ] && [ ! -e d2/k ] && ls"
  [ "$(tr '\n' ' ' <<<"$out")" = "d1 d2 " ] || fail "node 2 after the last link's remove: $out"
  # A file removed on one node while the other holds it open: the open
  # reads on, and the file goes when it is closed, although the holder's
  # kernel still knew both its names.  Both ways round.
  for pair in "1 2" "2 1"; do
    read -r holder remover <<<"$pair"
    run "$holder" "echo held-$holder > /mnt/fs1/h; ln /mnt/fs1/h /mnt/fs1/h2; rm -f /tmp/go /tmp/held
      (exec 3</mnt/fs1/h; touch /tmp/opened; while [ ! -e /tmp/go ]; do sleep 0.1; done
       cat <&3 > /tmp/held.part; echo rc \$? >> /tmp/held.part; mv /tmp/held.part /tmp/held) \
       > /dev/null 2>&1 &"
    wait_on "$holder" "[ -e /tmp/opened ]" || fail "node $holder did not open h"
    run "$remover" "cd /mnt/fs1 && cat h2 && rm h h2 && [ ! -e h ]"
    expect 0 "held-$holder"
    run "$holder" "touch /tmp/go"
    expect 0
    wait_on "$holder" "[ -e /tmp/held ]" || fail "node $holder's open of h did not end"
    run "$holder" "cat /tmp/held; rm -f /tmp/opened /tmp/go /tmp/held"
    [ "$(tr '\n' ' ' <<<"$out")" = "held-$holder rc 0 " ] || fail "node $holder read through its open: $out"
    wait_on 1 "[ \"\$($bin/vrdf fs1 -q | tail -1)\" = '$free' ]" ||
      fail "inodes after h's close on node $holder: $(on 1 "$bin/vrdf fs1 -q | tail -1"), before: $free"
  done
fi
# Truncation through the mount: down within a block keeps the bytes before
# the new end, up again reads zeros past it.
run 1 "cd /mnt/fs1 && printf abcdef > t && truncate -s 2 t && stat -c %s t && cat t && echo &&
  truncate -s 4 t && stat -c %s t && od -A n -t x1 t"
[ "$out" = $'2\nab\n4\n 61 62 00 00' ] || fail "truncate through the mount: $out"
# In a cluster node 2 writes into and truncates node 1's file, and node 1
# reads what node 2 left.
if [ "$mode" = cluster ]; then
  run 2 "cd /mnt/fs1 && printf XY | dd of=t bs=1 seek=1 conv=notrunc status=none && truncate -s 3 t && cat t"
  [ "$out" = "aXY" ] || fail "node 2 in node 1's file: $out"
  run 1 "cd /mnt/fs1 && stat -c %s t && cat t"
  [ "$out" = $'3\naXY' ] || fail "node 1 after node 2's write and truncate: $out"
fi
for i in $(seq 1 $n); do
  run "$i" "umount /mnt/fs1"
  expect 0
  wait_on "$i" "! grep -q ' /mnt/fs1 ' /proc/mounts" || fail "node $i: still mounted"
done
# Mounted again after the unmount, now in the other order, and unmounted
# again.
for i in $(seq 1 $n); do
  mount_fs "$i"
  expect 0
  mounted "$i" || fail "node $i: the second mount is not on /mnt/fs1"
done
for i in $(seq 1 $n); do
  run "$i" "umount /mnt/fs1"
  expect 0
  wait_on "$i" "! grep -q ' /mnt/fs1 ' /proc/mounts" || fail "node $i: still mounted"
done
# Mounted again after the unmount; a forced unmount ends it at once, and
# the file system mounts again after that too, also with a log file that
# the test verb made under the mount.
for how in "umount -f" "umount"; do
  mount_fs 1
  expect 0
  mounted 1 || fail "the mount before '$how' is not on /mnt/fs1"
  run 1 "cat /mnt/fs1/d1/f && readlink /mnt/fs1/d1/s && stat -c '%h' /mnt/fs1/d1/f && ls /mnt/fs1/d1"
  [ "$(tr '\n' ' ' <<<"$out")" = "hello f 1 f s " ] || fail "after a remount the files say: $out"
  run 1 "$bin/karvadm test log create fs1 0 65536"
  [[ $out == "Create return: err 0 "* ]] || fail "test log create: $out"
  run 1 "$how /mnt/fs1"
  expect 0
  wait_on 1 "! grep -q ' /mnt/fs1 ' /proc/mounts" || fail "still mounted after '$how'"
done
# A daemon killed under a mount: the restarted one finds the mount in the
# module, mounts the file system again, and the mount serves on.  One node
# alone: of two nodes the one left loses its quorum (the manager's failure
# in a cluster of three is fs/mnode/mount_metanode_test.sh's).
if [ "$mode" = single ]; then
  mount_fs 1
  expect 0
  on 1 "kill -KILL \$(pgrep -P \$(cat /tmp/d.pid) karvd)"
  wait_on 1 "[ -s /tmp/d.rc ]" || fail "the killed daemon did not end"
  start 1
  wait_on 1 "[ \$(grep -c 'karvd ready' /tmp/d.out) -ge 2 ]" 60 || fail "no second 'karvd ready'"
  run 1 "stat -f -c '%l %S %b' /mnt/fs1"
  expect 0 "255 262144 8192"
  on 1 "! grep -q 'Remount failed' /tmp/d.err" || fail "the remount failed: $(on 1 'cat /tmp/d.err')"
  # A restarted daemon that cannot take the mount back (here: the file
  # system is not in this node's list) says why; the mount answers "Stale
  # file handle", and once unmounted the file system mounts again.
  on 1 "kill -KILL \$(pgrep -P \$(cat /tmp/d.pid) karvd)"
  wait_on 1 "[ -s /tmp/d.rc ]" || fail "the second killed daemon did not end"
  on 1 "mv /var/karv/etc/filesystems /tmp/filesystems"
  start 1
  wait_on 1 "[ \$(grep -c 'karvd ready' /tmp/d.out) -ge 3 ]" 60 || fail "no third 'karvd ready'"
  run 1 "grep 'Remount failed' /tmp/d.err"
  grep -qx "Remount failed for mountid [0-9]*: No such device" <<<"$out" || fail "the failed remount says: $out"
  run 1 "ls /mnt/fs1"
  [ "$rc" = 2 ] && grep -q "Stale file handle" <<<"$out" || fail "the mount not taken back: $rc $out"
  on 1 "mv /tmp/filesystems /var/karv/etc/filesystems"
  umount_ok 1
  mount_ok 1
  run 1 "cat /mnt/fs1/d1/f"
  expect 0 "hello"
  umount_ok 1
fi
run 1 "$bin/vrdf fs1 -q"
expect 0 "Inode Information"
echo "karvd mount test passed ($mode)"
