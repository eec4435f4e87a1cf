#!/usr/bin/env bash
# A snapshot's blocks that it shares with newer versions of a file, on two
# real nodes: after the live file was partly overwritten from both nodes,
# cut short and punched, the snapshot reads as taken on both, through the
# cache and directly; the file-identification search names it beside the
# live file for the fragment they share; a second snapshot between them
# changes none of it; an entry whose newer version is another file reads
# as lost.
#   karvd_snapshot_ditto_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
extra_cfg="pagepool 32M"
. "$src/cfgmgr/karvd_mount_lib.sh"
fileid=$bin/karvfileid_test
mount_cluster_up 2 512M
mount_ok 2
mount_ok 1
work=$disks/work && mkdir -p "$work"
on 1 "echo > /mnt/fs1/f" && bs=$(on 1 "stat -c %o /mnt/fs1/f") || fail "block size"
sum() { on "$1" "md5sum < $2" | cut -d' ' -f1; }
# same WHEN FILE COPY...: on both nodes FILE reads as COPY (a file beside
# the disks), pair after pair.
same() { local when=$1 i; shift
  while [ $# -ge 2 ]; do
    for i in 1 2; do [ "$(sum $i $1)" = "$(sum 1 $2)" ] || fail "node $i: $1 $when"; done
    shift 2
  done; }
# Six blocks and a fragment.  The last block shrinks to its fragment at a
# close on the file's metanode, which at times is not the writer, and only
# when the blocks below it have their space (the writes are synced before
# the close): the file is written again from the other node until it has one.
ino=$(on 1 "stat -c %i /mnt/fs1/f")
fragment() { wait_on 1 "$bin/vrdbfs fs1 inode $ino | grep -q 'lastBlockSubblocks=1\$'" 5; }
for w in 1 2 1 2; do
  on $w "dd if=/dev/urandom of=/mnt/fs1/f bs=$((6 * bs + 1000)) count=1 iflag=fullblock \
    conv=fsync status=none" || fail "write f"
  fragment && break
  # The shrunk inode may still be only in memory: the unmounts write it.
  umount_ok 1 && umount_ok 2 && mount_ok 2 && mount_ok 1 && fragment && break
done
fragment || fail "no fragment: $(on 1 "$bin/vrdbfs fs1 inode $ino")"
on 1 "cp /mnt/fs1/f $work/want" || fail "copy f"
want=$(sum 1 $work/want)
out=$(on 1 "$bin/vrcrsnapshot fs1 s1 2>&1") || fail "vrcrsnapshot s1: $out"
s1=/mnt/fs1/.snapshots/s1/f

# Block 1 overwritten from node 2 copies the inode into the snapshot (a
# write on another node than the metanode leaves the fragment as it is).
on 2 "dd if=/dev/urandom of=/mnt/fs1/f bs=$bs seek=1 count=1 conv=notrunc status=none" || fail "overwrite 1"
# The live file's fragment is the snapshot's too: the search over the
# sectors names both versions once the inodes are on disk, where the
# search reads them (the periodic sync writes them).
for i in 1 2; do on $i "sync /mnt/fs1/f"; done
snapid=$(on 1 "$bin/vrlssnapshot fs1" | awk '$1 == "s1" { print $2 }')
[ -n "$snapid" ] || fail "no id of s1: $(on 1 "$bin/vrlssnapshot fs1")"
out=$(on 1 "$bin/vrdbfs fs1 inode $ino")
last=$(awk '/Disk pointers:/ { p = 1; next }
  p { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+:[0-9]+$/) a = $i } END { print a }' <<<"$out")
[ -n "$last" ] || fail "no block addresses: $out"
echo "$disks/d${last%%:*}:${last#*:}-${last#*:}" > "$work/fid"
owners() { on 1 "$fileid fs1 -F $work/fid 2>&1" | grep -cE "^$ino [0-9]+ (0|$snapid)$"; }
for _ in $(seq 600); do [ "$(owners)" = 2 ] && break; sleep 0.1; done
[ "$(owners)" = 2 ] || fail "the fragment's owners: $(on 1 "$fileid fs1 -F $work/fid 2>&1")"

# Block 4 overwritten from node 1 too; every other block of the snapshot
# is still the live file's.
on 1 "dd if=/dev/urandom of=/mnt/fs1/f bs=$bs seek=4 count=1 conv=notrunc status=none" || fail "overwrite 4"
whole=$(on 1 "head -c $((6 * bs)) $work/want | md5sum | cut -d' ' -f1")
for i in 1 2; do
  [ "$(sum $i $s1)" = "$want" ] || fail "node $i: s1 is not the file as taken"
  got=$(on $i "dd if=$s1 bs=$bs count=6 iflag=direct status=none | md5sum | cut -d' ' -f1") ||
    fail "node $i: direct read of s1: $got"
  [ "$got" = "$whole" ] || fail "node $i: s1 read directly differs"
done

# Cut short and punched from node 2, grown from node 1: the snapshot keeps
# every byte, and the live file is what the same steps make on tmpfs.
on 2 "cp /mnt/fs1/f $work/live && truncate -s $((3 * bs + 10)) /mnt/fs1/f $work/live &&
  fallocate -p -o 0 -l $((2 * bs)) /mnt/fs1/f && fallocate -p -o 0 -l $((2 * bs)) $work/live" ||
  fail "truncate and punch"
on 1 "head -c $bs /dev/urandom | tee -a $work/live >> /mnt/fs1/f" || fail "append"
same "after the truncation and the punch" $s1 $work/want /mnt/fs1/f $work/live

# A second snapshot stands between s1 and the live file: s1's shared
# blocks go through it, and neither changes when the live file does.
out=$(on 1 "cp /mnt/fs1/f $work/want2 && $bin/vrcrsnapshot fs1 s2 2>&1") || fail "vrcrsnapshot s2: $out"
on 2 "dd if=/dev/urandom of=/mnt/fs1/f bs=$bs seek=2 count=2 conv=notrunc status=none" || fail "overwrite 2-3"
same "with s2 between" $s1 $work/want /mnt/fs1/.snapshots/s2/f $work/want2
# A ditto entry whose newer version is no longer the file (the live file
# removed, the entry patched to ditto afterwards): that block reads as lost
# on the other node, "Input/output error" and not zeros; the rest reads.
on 1 "head -c $((3 * bs)) /dev/urandom > /mnt/fs1/g && sync /mnt/fs1/g" || fail "write g"
ino=$(on 1 "stat -c %i /mnt/fs1/g")
out=$(on 1 "$bin/vrcrsnapshot fs1 s3 2>&1") || fail "vrcrsnapshot s3: $out"
snap3=$(on 1 "$bin/vrlssnapshot fs1" | awk '$1 == "s3" { print $2 }')
on 1 "head -c $bs /mnt/fs1/g > $work/g0 && rm /mnt/fs1/g && sync" || fail "remove g"
umount_ok 1
umount_ok 2
run 1 "$bin/vrdbfs fs1 spatch $snap3 addr $ino leaf 1 ditto"
[ "$rc" = 0 ] && grep -q "^Setting block 1 at level 1 " <<<"$out" || fail "spatch: $rc $out"
mount_ok 2
mount_ok 1
run 2 "dd if=/mnt/fs1/.snapshots/s3/g of=/dev/null bs=$bs skip=1 count=1"
[ "$rc" != 0 ] && grep -q "Input/output error" <<<"$out" || fail "the lost block: $rc $out"
for i in 1 2; do
  [ "$(on $i "head -c $bs /mnt/fs1/.snapshots/s3/g | md5sum")" = "$(on 1 "md5sum < $work/g0")" ] ||
    fail "node $i: block 0 of s3/g"
done
for i in 1 2; do
  on $i "[ -z \"\$(cat /tmp/d.rc 2>/dev/null)\" ] && ! grep -q Assert /tmp/d.out /tmp/d.err" ||
    fail "node $i's daemon: $(on $i 'tail -5 /tmp/d.err')"
done
echo "snapshot_ditto: ok" >&2
