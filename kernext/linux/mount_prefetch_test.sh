#!/usr/bin/env bash
# Prefetch and write-behind through a mount on a real daemon: the page pool
# gives the mounted file system a prefetch share; a large sequential write
# is written by the write-behind workers and a large sequential read is
# read ahead by the prefetch workers (the daemon's I/O counters by thread
# name, and the dump of the open instances); an instance that stays open
# but idle keeps its read-ahead buffers until the prefetch timeout has
# passed and a fetch on the file system steals them.  What was written
# reads back the same, also after a remount.
#   mount_prefetch_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [MB]
# MB is the size of the large file (default 8; the page pool holds 4).
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
mb=${6:-8}
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 1
mount_ok 1

# io_count THREAD KIND: the daemon's count of I/O of that kind ("read
# data", "write data") done by threads of that name, 0 when none.
io_count() {
  run 1 "$bin/karvadm dump iocounters"
  expect 0
  awk -v t="  $1:" -v k="$2" '
    index($0, t) == 1 { inside = 1; next }
    inside && /^  [^ ]/ { inside = 0 }
    inside && substr($0, index($0, $2)) == k { n = $1 }
    END { print n + 0 }' <<<"$out"
}
# count_above THREAD KIND N: until io_count exceeds N (30 s on the clock).
count_above() {
  local end=$((SECONDS + 30))
  until [ "$(io_count "$1" "$2")" -gt "$3" ]; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}
# inst FIELD FILE: a field of the dump of the open instance of FILE (its
# value, quotes removed), empty when the file has no open instance.
inst() {
  local ino
  ino=$(on 1 "stat -c %i $2") || fail "no file $2"
  run 1 "$bin/karvadm dump instance"
  expect 0
  awk -v f="$1" -v key="$(printf ':%08X:' "$ino")" '
    /^OpenFile: / { mine = index($0, key) > 0; next }
    mine { for (i = 1; i < NF; i++) if ($i == f) { v = $(i + 1); gsub(/[^A-Za-z0-9-]/, "", v); print v; exit } }' <<<"$out"
}
# hold MODE FILE CMD: a process on the node opens FILE on descriptor 3 (MODE
# "<" or ">"), runs CMD on it and keeps the open instance until release.
hold() {
  on 1 "rm -f /tmp/h.ready /tmp/h.done /tmp/h.closed
    setsid -f bash -c 'exec 3$1$2; $3 && touch /tmp/h.ready
      until [ -e /tmp/h.done ]; do sleep 0.1; done; exec 3>&-; touch /tmp/h.closed' >/dev/null 2>&1"
  wait_on 1 "[ -e /tmp/h.ready ]" || fail "the held '$3' on $2 did not end"
}
release() {
  on 1 "touch /tmp/h.done"
  wait_on 1 "[ -e /tmp/h.closed ]" || fail "the holder did not close"
}

# The routines of the file layer are in place: the file system asked for
# prefetch buffers and was given a share.
run 1 "$bin/karvadm dump pgalloc"
expect 0
share=$(awk '/MountFS:/ { getline; getline; print $2, $3 }' <<<"$out")
read -r want given <<<"$share"
[ "${want:-0}" -gt 0 ] && [ "${given:-0}" -gt 0 ] || fail "no prefetch share for fs1: '$share' in: $out"

# A large sequential write of whole blocks: the writer's instance waits as
# ineligible for prefetch, and its dirty blocks go to write-behind.
written=$(io_count "Writebehind worker" "write data")
run 1 "head -c ${mb}M /dev/urandom > /tmp/big && head -c ${mb}M /dev/urandom > /tmp/other &&
  cp /tmp/other /mnt/fs1/other && : > /mnt/fs1/big"
expect 0
hold ">" /mnt/fs1/big "dd if=/tmp/big bs=1M >&3 2>/dev/null"
[ "$(inst ineligibilityReason /mnt/fs1/big)" = largeWrite ] ||
  fail "the large writer is not ineligible for a large write: $out"
count_above "Writebehind worker" "write data" "$written" ||
  fail "the write-behind workers wrote no data block"
release

# A large sequential read on an instance that stays open: the prefetch
# workers read ahead of it, and the buffers they read stay the instance's.
read_ahead=$(io_count "Prefetch worker" "read data")
hold "<" /mnt/fs1/big "dd bs=256k count=$((mb * 2)) <&3 >/dev/null 2>/dev/null"
count_above "Prefetch worker" "read data" "$read_ahead" ||
  fail "the prefetch workers read no data block"
[ "$(inst accPattern /mnt/fs1/big)" = seq ] && [ "$(inst active /mnt/fs1/big)" = 1 ] ||
  fail "the reader is not an active sequential instance: $out"
[ "$(inst nPrefetchedBuffers /mnt/fs1/big)" -gt 0 ] ||
  fail "the idle reader owns no read-ahead buffers: $out"
[ "$(inst nextPrefetchBlock /mnt/fs1/big)" -gt "$(inst nextAccessBlock /mnt/fs1/big)" ] ||
  fail "the prefetch cursor is not ahead of the reader: $out"

# Idle past the prefetch timeout (5 s), it loses its buffers and its
# activation at the next fetch through an instance of the file system:
# sequential reads of another file, other blocks at each try.  It is never
# stolen before the timeout (a later steal only means a slower machine).
k=0 end=$((SECONDS + 60))
until [ "$(inst active /mnt/fs1/big)" = 0 ]; do
  [ $SECONDS -lt $end ] || fail "the idle reader's buffers were not stolen: $out"
  on 1 "dd if=/mnt/fs1/other of=/dev/null bs=256k count=3 skip=$((k % (mb * 4 - 3))) 2>/dev/null"
  k=$((k + 3))
done
idle=$(on 1 "date +%s.%N")
last=$(inst lastAccessTime /mnt/fs1/big)
awk -v now="$idle" -v last="${last:0:10}.${last:10}" 'BEGIN { exit !(now - last >= 5) }' ||
  fail "stolen before the timeout: last access $last, now $idle"
[ "$(inst nPrefetchedBuffers /mnt/fs1/big)" = 0 ] && [ "$(inst whichInstList /mnt/fs1/big)" = none ] &&
  [ "$(inst nBuffersCouldUse /mnt/fs1/big)" = 0 ] || fail "the stolen instance kept buffers or a list: $out"
release

run 1 "cmp /tmp/big /mnt/fs1/big && cmp /tmp/other /mnt/fs1/other && echo same"
expect 0 same
umount_ok 1
mount_ok 1
run 1 "cmp /tmp/big /mnt/fs1/big && echo same"
expect 0 same
umount_ok 1
echo PASS
