#!/usr/bin/env bash
# A file rewritten around two kills of its node, on three nodes: in each
# case node 1 writes a file, its daemon is killed with -9 and starts again;
# node 2 may append to the file before that kill (left unsynced); node 1
# rewrites the file with cp (a truncation and a write), node 2 appends to
# it, and node 1's daemon is killed again: after node 2's append (synced
# or not) or while it runs.  Once all nodes have unmounted, vrfsck -n finds
# every subblock that the map holds pointed at by a file, and nothing
# damaged: the blocks that node 1's truncation freed are free.  A case is
# FIRST:REWRITE:APPEND:POINT[:EARLIER], sizes in bytes (below a subblock,
# a few subblocks, over a block), POINT after, synced or during, EARLIER
# the size of node 2's append before the first kill.
#   mount_kill_rewrite_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [CASE...]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
shift 5
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(100:100:300:after:300001 20000:30000:9000:during:300001
  300000:300000:70000:synced 100:100:300:during)
extra_cfg="pagepool 16M"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3
for i in 3 2 1; do mount_ok "$i"; done

# kill_node1 WHAT: node 1's daemon killed with -9, recovered by the others,
# started again and mounted.
kill_node1() {
  local ready recovered
  ready=$(on 1 "grep -c 'karvd ready' /tmp/d.out")
  recovered=$(on 2 "grep -c 'Recovered 1 nodes.' /tmp/d.out || true")
  on 1 'kill -KILL $(pgrep -P $(cat /tmp/d.pid) karvd)'
  wait_on 2 "[ \$(grep -c 'Recovered 1 nodes.' /tmp/d.out) -gt $recovered ]" 120 ||
    fail "$1: node 2 did not recover node 1"
  wait_on 1 "[ -s /tmp/d.rc ]" 60 || fail "$1: node 1's daemon did not end"
  on 1 "umount -l /mnt/fs1 2>/dev/null; true"
  start 1
  wait_on 1 "[ \$(grep -c 'karvd ready' /tmp/d.out) -gt $ready ]" 90 || fail "$1: node 1 not ready again"
  mounted 1 && on 1 "ls /mnt/fs1 >/dev/null 2>&1" || mount_ok 1
}

# put SIZE FILE [append [fsync]]: random bytes written to FILE (or
# appended), fsynced with fsync.
put() {
  local how="conv=notrunc"
  [ -n "${3:-}" ] && how="oflag=append $how"
  [ -n "${4:-}" ] && how="$how,fsync"
  echo "head -c $1 /dev/urandom | dd of=$2 bs=64k status=none $how"
}

n=0
for c in "${cases[@]}"; do
  IFS=: read -r first rewrite append point earlier <<<"$c"
  n=$((n + 1))
  f=/mnt/fs1/r$n
  run 1 "$(put "$first" "$f" "" fsync)"
  expect 0
  if [ -n "${earlier:-}" ]; then
    run 2 "$(put "$earlier" "$f" append)"
    expect 0
  fi
  kill_node1 "case $c, first kill"
  run 1 "head -c $rewrite /dev/urandom > /tmp/r$n && cp /tmp/r$n $f"
  expect 0
  if [ "$point" = after ] || [ "$point" = synced ]; then
    run 2 "$(put "$append" "$f" append "${point#after}")"
    expect 0
    kill_node1 "case $c, second kill"
  else
    # The append runs on while node 1 is killed and recovered.
    on 2 "$(put "$append" "$f" append)" & appender=$!
    kill_node1 "case $c, second kill"
    wait $appender || fail "case $c: node 2's append failed"
  fi
  run 3 "stat -c %s $f"
  echo "case $c: size $out" >&2
done
for i in 3 2 1; do umount_ok "$i"; done
fsck_after_unmount
grep -Eq '^ +0   unreferenced$' <<<"$out" && grep -Eq '^ +0   damaged$' <<<"$out" &&
  ! grep -q 'Lost blocks were found' <<<"$out" || fail "vrfsck -n after the cases: $out"
echo PASS
