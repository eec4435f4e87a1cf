#!/usr/bin/env bash
# A snapshot's blocks that it shares with newer versions of a file, on two
# real nodes: after the live file was partly overwritten from both nodes,
# cut short and punched, the snapshot reads as taken on both, through the
# cache and directly; the file-identification search names it beside the
# live file for the fragment they share; a second snapshot between them
# changes none of it; the daemons log no invalid structure.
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
# Six blocks and a fragment, written and closed on node 1 (the file's
# metanode, where the last block shrinks to its fragment).
on 1 "head -c $((6 * bs + 1000)) /dev/urandom > /mnt/fs1/f && sync /mnt/fs1/f && cp /mnt/fs1/f $work/want" ||
  fail "write f"
want=$(sum 1 $work/want)
out=$(on 1 "$bin/vrcrsnapshot fs1 s1 2>&1") || fail "vrcrsnapshot s1: $out"
s1=/mnt/fs1/.snapshots/s1/f

# Blocks 1 and 4 overwritten from either node; every other block of the
# snapshot is still the live file's.
on 2 "dd if=/dev/urandom of=/mnt/fs1/f bs=$bs seek=1 count=1 conv=notrunc status=none" || fail "overwrite 1"
on 1 "dd if=/dev/urandom of=/mnt/fs1/f bs=$bs seek=4 count=1 conv=notrunc status=none" || fail "overwrite 4"
whole=$(on 1 "head -c $((6 * bs)) $work/want | md5sum | cut -d' ' -f1")
for i in 1 2; do
  [ "$(sum $i $s1)" = "$want" ] || fail "node $i: s1 is not the file as taken"
  got=$(on $i "dd if=$s1 bs=$bs count=6 iflag=direct status=none | md5sum | cut -d' ' -f1") ||
    fail "node $i: direct read of s1: $got"
  [ "$got" = "$whole" ] || fail "node $i: s1 read directly differs"
done

# The live file's fragment is the snapshot's too: the search over the
# sectors names both versions.
for i in 1 2; do on $i "sync /mnt/fs1/f"; done
ino=$(on 1 "stat -c %i /mnt/fs1/f")
snapid=$(on 1 "$bin/vrlssnapshot fs1" | awk '$1 == "s1" { print $2 }')
[ -n "$snapid" ] || fail "no id of s1: $(on 1 "$bin/vrlssnapshot fs1")"
out=$(on 1 "$bin/vrdbfs fs1 inode $ino") || fail "vrdbfs: $out"
grep -q "lastBlockSubblocks=1$" <<<"$out" || fail "no fragment: $out"
last=$(awk '/Disk pointers:/ { p = 1; next }
  p { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+:[0-9]+$/) a = $i } END { print a }' <<<"$out")
[ -n "$last" ] || fail "no block addresses: $out"
echo "$disks/d${last%%:*}:${last#*:}-${last#*:}" > "$work/fid"
out=$(on 1 "$fileid fs1 -F $work/fid 2>&1") || fail "file identification: $out"
grep -qE "^$ino [0-9]+ 0$" <<<"$out" && grep -qE "^$ino [0-9]+ $snapid$" <<<"$out" ||
  fail "the fragment's owners: $out"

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
for i in 1 2; do
  on $i "! grep -qE 'Invalid disk data structure|Assert' /tmp/d.out /tmp/d.err" ||
    fail "node $i: $(on $i 'grep -hE "Invalid disk data structure|Assert" /tmp/d.out /tmp/d.err')"
done
echo "snapshot_ditto: ok" >&2
