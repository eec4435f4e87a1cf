#!/usr/bin/env bash
# A file system made, reported and deleted by the command programs on one
# daemon of cluster type LC in a node namespace, over two file disks: the
# argument errors of vrcrfs, a failed format that invalidates the disks,
# the creation's lines in order, the disks'
# labels and descriptor copies, disks that still carry a file system, a
# new disk under the name of an existing file system, the
# free-space command's argument errors, and vrdelfs leaving the invalidation text on every disk.
# With MODE single the daemon runs alone (no membership, no tokens), as the
# README's one-node cluster does; there the free-space report of the new
# file system is read back twice, the second open finding the log that the
# first one released.  (In a cluster the report waits for the metanode
# protocol, which reading a file's inode needs.)  The creation makes the
# file system's device /dev/fs1 on the node and the deletion removes it.
#   karvd_createfs_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [MODE]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
mode=${6:-cluster}
bin=$(cd "$(dirname "$karvd")/../cfgmgr" && pwd)
name=$("$nodes" name kf $$)
[ "$mode" != single ] || extra_cfg=$'clustertype single\nmultinode no'
. "$src/quintal/karvd_test_lib.sh"
karvd_nodes_up 1
start 1
wait_on 1 "grep -q 'karvd ready' /tmp/d.out" 60 || fail "no 'karvd ready'"

d1=/tmp/disks/d1 d2=/tmp/disks/d2
list="$d1:file:512:1:1:1;$d2:file:512:2:1:1"
on 1 "mkdir -p /tmp/disks && truncate -s 1G $d1 $d2 &&
  echo 'fs1 rw,disks=$d1:file;$d2:file /tmp/fs1' > /var/karv/etc/filesystems"
# The first four bytes at a byte offset of a disk, in hex.
word() { on 1 "od -A n -t x1 -j $2 -N 4 $1 | tr -d ' \n'"; }
# The text at a byte offset of a disk, up to its zero byte.
text() { on 1 "dd if=$1 bs=1 skip=$2 count=64 2>/dev/null | tr '\\0' '\\n' | head -1"; }

# The first MiB of both disks, where the descriptors lie.
heads() { on 1 "for d in $d1 $d2; do head -c 1M \$d; done | md5sum"; }

# --- argument errors: nothing reaches the disks ---
before=$(heads)
run 1 "$bin/vrcrfs fs1 -d"
expect 22 "Too few arguments specified."
grep -q '^Usage: vrcrfs Device {-d "DiskDescList"|-F FileName}$' <<<"$out" || fail "no usage: $out"
run 1 "$bin/vrcrfs fs1 -c 3 -d '$list'"
expect 22 "Value '3' for option '-c' is out of range.  Valid values are 0 through 2."
run 1 "$bin/vrcrfs fs1 -q 1 -d '$list'"
expect 22 "Option '-q' is incorrect."
run 1 "$bin/vrcrfs fs1 -n 1 -n 2 -d '$list'"
[ "$rc" = 22 ] || fail "a repeated option gave $rc: $out"
run 1 "$bin/vrcrfs fs1 -l 1024 -d '$list'"
expect 22 "Logical sector size 1024 must be the same as disk sector size."
run 1 "$bin/vrcrfs fs1 -f 3000 -d '$list'"
expect 22 "Minimum fragment size must be a multiple of logical sector size."
[ "$(heads)" = "$before" ] || fail "a command refused for its options wrote on the disks"

# --- a format that fails after the disks were labelled invalidates them ---
run 1 "$bin/vrcrfs fs1 -m 2 -d '$d1:file:512:1:1:1;$d2:file:512:1:1:1'"
expect 22 "Incompatible parameters: Unable to create file system."
grep -qxF "    increase the number of failure groups" <<<"$out" || fail "no advice: $out"
grep -qxF "    decrease the value for -m" <<<"$out" || fail "no -m advice: $out"
for d in $d1 $d2; do
  t=$(text $d 512)
  [[ $t == "Disk invalidated by ZELT "* ]] || fail "$d not invalidated after the failure: '$t'"
done

# --- the creation ---
run 1 "$bin/vrcrfs fs1 -d '$list'"
expect 0 "Completed creation of file system fs1."
want="
The following disks of fs1 will be formatted on node $name-n1:
    $d1: size 1048576 KB
    $d2: size 1048576 KB
Formatting file system ...
Creating Inode File
Creating Allocation Maps
Clearing Inode Allocation Map
Clearing Block Allocation Map
Flushing Allocation Maps
Completed creation of file system fs1."
[ "$(grep -v '% complete on' <<<"$out")" = "$want" ] || fail "the creation printed: $out"
# Each disk has its label in sector 1 and a copy of the descriptor in the
# descriptor area at sector 8.
for d in $d1 $d2; do
  [ "$(word $d 512)" = 70cf9241 ] || fail "no disk descriptor on $d: $(word $d 512)"
  [ "$(word $d 4096)" = 59a2b96f ] || fail "no file-system descriptor on $d: $(word $d 4096)"
done
on 1 "[ -c /dev/fs1 ]" || fail "no device /dev/fs1 after the creation"
if [ "$mode" = single ]; then
  for args in "" "-q"; do
    run 1 "$bin/vrdf fs1 $args"
    expect 0 "Inode Information"
    grep -q "^/tmp/disks/d1     1048576        1 yes      yes " <<<"$out" || fail "vrdf $args: no d1 line: $out"
    grep -q "^(total)           2097152  " <<<"$out" || fail "vrdf $args: no total: $out"
    grep -qxF "Total number of inodes: 3072" <<<"$out" || fail "vrdf $args: no inode total: $out"
  done
  # The mount helper: its arguments, then a mount that the daemon lets go
  # ahead and that ends with our nodes' mount call's answer; the pending
  # mount ends with the helper, so a second one gets as far.
  run 1 "$bin/karvmount"
  expect 1 "Usage:  $bin/karvmount M|U 0 nodename(ignored) object stub options"
  run 1 "$bin/karvmount U 0 node fs1"
  expect 0
  for bad in X M M:; do
    run 1 "$bin/karvmount $bad"
    expect 22 "Incorrect parameter: $bad."
  done
  # The daemon's command ends once its watcher sees the helper gone; until
  # then another mount of fs1 conflicts with it.
  mountrc=
  for k in 1 2; do
    run 1 "$bin/karvmount M:fs1"
    [ "$rc" != 0 ] && [ "$rc" = "${mountrc:-$rc}" ] || fail "mount $k gave $rc ($mountrc): $out"
    mountrc=$rc
    grep -q "^Cannot mount fs1: " <<<"$out" || fail "mount $k: $out"
    wait_on 1 "[ \$(grep -c 'Command err 127: mount fs1 ' /tmp/d.out) -ge $k ]" ||
      fail "the daemon's mount command $k did not end with its helper: $(on 1 'tail -5 /tmp/d.out')"
  done
  run 1 "$bin/vrdf fs1 -q"
  expect 0 "Inode Information"
fi
# Disks that carry a file system are refused by a second creation.
run 1 "$bin/vrcrfs fs2 -d '$list'"
[ "$rc" = 22 ] || fail "disks of fs1 were accepted again: $rc $out"
grep -q "may still belong to an active file system" <<<"$out" || fail "no refusal: $out"
# A new disk under the name of the existing file system is refused and
# touches nothing, also from a daemon started again, which knows the file
# system only from the disks of its mount options.
d3=/tmp/disks/d3
on 1 "truncate -s 1G $d3"
sg_desc() { on 1 "dd if=$d1 bs=4096 skip=1 count=1 2>/dev/null | md5sum"; }
desc=$(sg_desc)
for round in kept restarted; do
  if [ $round = restarted ]; then
    on 1 "kill $(dpid 1)"
    wait_on 1 "[ -s /tmp/d.rc ]" 30 || fail "the daemon did not stop"
    on 1 ": > /tmp/d.out"
    start 1
    wait_on 1 "grep -q 'karvd ready' /tmp/d.out" 60 || fail "no 'karvd ready' after the restart"
  fi
  run 1 "$bin/vrcrfs fs1 -d '$d3:file:512:1:1:1'"
  expect 17 "File system fs1 already exists."
  [ "$(word $d3 512)" = 00000000 ] || fail "$round: the refused creation labelled $d3"
  [ "$(sg_desc)" = "$desc" ] || fail "$round: the refused creation changed the descriptor of fs1"
done

# --- free space: the argument errors ---
run 1 "$bin/vrdf fs1 -m -d"
[ "$rc" = 22 ] || fail "vrdf -m -d gave $rc: $out"
grep -qxF "Usage: vrdf Device [-m|-d|-F] [-q]" <<<"$out" || fail "no vrdf usage: $out"
run 1 "$bin/vrdf fs1 -q -q"
[ "$rc" = 22 ] || fail "vrdf -q -q gave $rc: $out"
run 1 "$bin/vrdf fs1 -m -q -x"
[ "$rc" = 7 ] || fail "five words gave $rc: $out"

# --- the deletion ---
run 1 "$bin/vrdelfs fs1 extra"
expect 22 "Too many arguments specified."
run 1 "$bin/vrdelfs"
[ "$rc" = 19 ] || fail "vrdelfs without a device gave $rc: $out"
grep -qxF "Device argument is missing." <<<"$out" || fail "no missing-device line: $out"
run 1 "$bin/vrdelfs /dev/fs1"
expect 0 "Completed deletion of file system /dev/fs1."
grep -qxF "All data on following disks of fs1 will be destroyed:" <<<"$out" || fail "$out"
grep -qxF "    $d2" <<<"$out" || fail "d2 not listed: $out"
for d in $d1 $d2; do
  for off in 512 4096; do
    t=$(text $d $off)
    [[ $t == "Disk invalidated by ZELT "* ]] || fail "$d at $off: '$t'"
  done
  [ "$(on 1 "dd if=$d bs=1 skip=1000 count=24 2>/dev/null")" = iiiiiiiiiiiiiiiiiiiiiiii ] ||
    fail "the rest of sector 1 of $d is not the letter i"
done
on 1 "[ ! -e /dev/fs1 ]" || fail "/dev/fs1 stayed after the deletion"
# The invalidated disks make a new file system again.
run 1 "$bin/vrcrfs fs1 -d '$list'"
expect 0 "Completed creation of file system fs1."
echo "PASS"
