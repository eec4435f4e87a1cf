#!/usr/bin/env bash
# Reading and writing through the mount on one real daemon: files copied in
# with cp and dd and compared with cmp, at the block's and the first
# indirect block's edges and one large file, again after an unmount and
# mount; reads at and past the end of a file give nothing; two appending
# processes lose no record; eight synchronous writers on one descriptor
# share their flushes; a re-read of cached blocks takes the fast path with
# no daemon request; the random-I/O check against its model, alone and
# three at once, and their files checked again after a remount.
#   mount_rw_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR RANDIO_CHECK [LARGE_MB [RANDOM_OPS]]
# The defaults keep the run short; by hand: LARGE_MB 1024, RANDOM_OPS 100000.
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
randio=$(realpath "$6")
large_mb=${7:-48}
random_ops=${8:-3000}
helpers="python3 $src/kernext/linux/mount_rw_helpers.py"
. "$src/cfgmgr/karvd_mount_lib.sh"
disk_mb=$(( large_mb + 512 > 1024 ? large_mb + 512 : 1024 ))
mount_cluster_up 1 "${disk_mb}M"
mount_ok 1
adm=$bin/karvadm

B=262144   # the file system's block size
# The inode holds (512 - 104) / 6 = 68 address slots, two per data block (the
# file system allows two data replicas): 34 data blocks before the first
# indirect block.
D=$(( (512 - 104) / 6 / 2 ))
run 1 "stat -f -c %S /mnt/fs1"
expect 0 "$B"

# Files of each size written outside the mount, then copied in twice (cp,
# and dd in pieces that fall across the blocks) and compared.
sizes="0 1 $((B - 1)) $B $((B + 1)) $((D * B - 1)) $((D * B)) $((D * B + 1)) $((large_mb << 20))"
run 1 "mkdir -p /tmp/rw && for s in $sizes; do head -c \$s /dev/urandom > /tmp/rw/f\$s; done"
expect 0
compare_all() {
  run 1 "cd /mnt/fs1/rw && for s in $sizes; do cmp /tmp/rw/f\$s c\$s && cmp /tmp/rw/f\$s d\$s &&
    [ \$(stat -c %s c\$s) = \$s ] || echo bad \$s; done"
  expect 0
  [ -z "$out" ] || fail "$1: $out"
}
run 1 "mkdir /mnt/fs1/rw && cd /mnt/fs1/rw && for s in $sizes; do cp /tmp/rw/f\$s c\$s &&
  dd if=/tmp/rw/f\$s of=d\$s bs=100000 status=none; done"
expect 0
compare_all "after the copies"

# At and past the end of a file a read gives 0 bytes, on the fast path (a
# cached file) and after a remount.
eof_reads() {
  run 1 "for s in 0 1 $B $((B + 1)); do $helpers eof /mnt/fs1/rw/c\$s; done"
  expect 0
  [ "$(sort -u <<<"$out")" = "0 0" ] || fail "$1: reads at the end gave: $out"
}
eof_reads "cached"

# A re-read of a cached file: every read takes the fast path and the daemon
# is asked nothing (its count of each request type stays; the host's
# periodic sync of the mount is no request of the read's).  The file is
# open before the counts are taken and read through that descriptor: the
# path's names, whose kernel entries time out after 10 s, are looked up
# again through the module, which may ask the daemon for a directory block.
# The first read after the remount below shows that the counts do move
# when the daemon is asked.
requests_cmd="$adm dump mb | sed -n '/handler invocations/,\$p' | grep -iv sync"
fast_reads_cmd="$adm vfsstats show | awk '\$1 == \"fastRead\" { print \$2 }'"
requests() {
  run 1 "$requests_cmd"
  expect 0
  echo "$out"
}
run 1 "$adm vfsstats enable reset"
expect 0
run 1 "head -c $((2 * B)) /tmp/rw/f$((D * B)) > /mnt/fs1/rw/two && cat /mnt/fs1/rw/two > /dev/null"
expect 0
run 1 "exec 3</mnt/fs1/rw/two && { $requests_cmd; } > /tmp/req.before && { $fast_reads_cmd; } > /tmp/fast.before &&
  dd of=/dev/null bs=65536 <&3 2>/tmp/dd.err && { $requests_cmd; } > /tmp/req.after &&
  { $fast_reads_cmd; } > /tmp/fast.after && grep 'records in' /tmp/dd.err"
expect 0 "8+0 records in"
before=$(on 1 "cat /tmp/req.before") after=$(on 1 "cat /tmp/req.after")
fast_before=$(on 1 "cat /tmp/fast.before") fast_after=$(on 1 "cat /tmp/fast.after")
fast_before=${fast_before:-0} fast_after=${fast_after:-0}
[ "$before" = "$after" ] || fail "a cached re-read asked the daemon: $(diff <(echo "$before") <(echo "$after"))"
# Eight reads of 64 KiB and the one at the end of the file.
[ $((fast_after - fast_before)) = 9 ] || fail "fast reads $fast_before -> $fast_after"

# Two processes append 64-byte records through O_APPEND: every record is
# there once and whole.
n=2000
run 1 "cd /mnt/fs1/rw && ($helpers append app A $n 64 & $helpers append app B $n 64; wait) &&
  stat -c %s app && awk 'length(\$0) != 63 { bad++ } END { print bad + 0 }' app &&
  cut -c1-10 app | sort | uniq -d | wc -l && grep -c '^A ' app && grep -c '^B ' app"
expect 0
[ "$out" = "$((2 * n * 64))"$'\n0\n0\n'"$n"$'\n'"$n" ] || fail "appended records: $out"

# Eight O_SYNC writers on one descriptor: every write is synchronous, and
# writers that arrive together share one flush ("nSyncWrites" counts the
# flushes, "nAvoidedFsyncs" the writes that needed none of their own, the
# "coalesce fsync" buckets the group sizes).
run 1 "$adm vfsstats reset"
expect 0
writers=8 records=100
run 1 "cd /mnt/fs1/rw && $helpers syncwriters sw $writers $records 4096 &&
  for w in A B C D E F G H; do tr -cd \$w < sw | wc -c; done | sort -u"
expect 0
[ "$out" = "$((records * 4096))" ] || fail "the synchronous writers' records: $out"
run 1 "$adm vfsstats show"
expect 0
stat_of() { awk -v n="$1" '{ name = $1; for (i = 2; i < NF - 2; i++) name = name " " $i }
  name == n { print $(NF - 2) }' <<<"$out"; }
flushes=$(stat_of nSyncWrites) avoided=$(stat_of nAvoidedFsyncs)
flushes=${flushes:-0} avoided=${avoided:-0}
buckets=0
for b in 1 2 3 4 5 6 7 ">= 8"; do
  c=$(stat_of "coalesce fsync $b"); buckets=$((buckets + ${c:-0}))
done
echo "synchronous writes: $((writers * records)), flushes $flushes, avoided $avoided" >&2
[ $((flushes + avoided)) = $((writers * records)) ] || fail "flushes and avoided: $out"
[ "$buckets" = "$flushes" ] || fail "every flush in one bucket: $out"
[ "$avoided" -gt 0 ] || fail "no writer shared a flush: $out"

# The random check against its model.
run 1 "mkdir /mnt/fs1/rio && $randio run /mnt/fs1/rio /tmp/rio-model 7 $random_ops"
expect 0 "randio_check: $random_ops operations matched the model"

# Three checks at once, each on files of its own.
run 1 "for s in 1 2 3; do mkdir /mnt/fs1/rio\$s; ($randio run /mnt/fs1/rio\$s /tmp/rio-model\$s \$s $((random_ops / 2)) > /tmp/rio\$s.out 2>&1 || echo \"check \$s failed: \$(tail -3 /tmp/rio\$s.out)\") & done; wait"
expect 0
[ -z "$out" ] || fail "checks at once: $out"

# After an unmount and a mount: the same bytes everywhere, from the disks.
umount_ok 1
mount_ok 1
before=$(requests)
run 1 "cat /mnt/fs1/rw/two > /dev/null"
expect 0
[ "$before" != "$(requests)" ] || fail "a read after the remount asked the daemon nothing"
compare_all "after a remount"
eof_reads "after a remount"
run 1 "for d in '' 1 2 3; do $randio check /mnt/fs1/rio\$d /tmp/rio-model\$d; done"
expect 0
[ "$(grep -c '^randio_check: 4 files match the saved model$' <<<"$out")" = 4 ] || fail "after a remount: $out"
umount_ok 1
