#!/usr/bin/env bash
# A file still open for writing when its node's daemon is killed, on three
# nodes: in each of ROUNDS rounds node 2 writes a file of several blocks,
# keeps it open, fsyncs another file, and its daemon is killed with -9.
# Once node 1 has recovered it, the open file is gone, cut short or whole,
# but never holds zeros where nothing was written; node 2 starts again and
# mounts.  Then vrfsck finds no inode damaged.  With KIND listed the file
# is closed unsynced instead while nodes 1 and 3 list and stat it (so that
# they learn its size from node 2): the survivor that becomes its metanode
# keeps no size it only learned.  Node 3, which learned the size too (it
# stats the open file before the kill), reads the file after node 1 and
# its own recovery and finds no zeros either.  With KIND two, node 3
# writes the first part of a file that node 2 made (node 2 its metanode)
# and node 2 the part above it, both left open unsynced after each fsynced another file: node
# 3's part stays whole, node 2's is gone, cut short or whole.  KIND
# two-made-by-3 has node 3 make the file (the survivor its metanode).  The
# two kinds sync every second, so that periodic syncs fall among the
# writes: a sync that leaves node 2's recent block below new blocks, or
# sends a size over it, shows there.  KIND stated has node 1 make the file
# (node 1 its metanode) and node 2 write it, left open unsynced, while
# node 3 stats it: node 2 gives its size up to node 1, which must not then
# hold a size over blocks node 2 never wrote.
#   mount_kill_open_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [ROUNDS [KIND]]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
rounds=${6:-4}
kind=${7:-open}
helpers="python3 $src/fs/cache/mount_shared_helpers.py"
extra_cfg="pagepool 16M"
[ "${kind%-made-by-3}" = two ] && extra_cfg+=$'\nsyncinterval 1'
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3
for i in 3 2 1; do mount_ok "$i"; done
w=/mnt/fs1/w
run 2 "mkdir $w"
expect 0
for c in $(seq 1 "$rounds"); do
  ready=$(on 2 "grep -c 'karvd ready' /tmp/d.out")
  recovered=$(on 1 "grep -c 'Recovered 1 nodes.' /tmp/d.out || true")
  recovered3=$(on 3 "grep -c 'Recovered 1 nodes.' /tmp/d.out || true")
  # Whole blocks of 256 KiB in one round, a fragment after them in others.
  usize=$(( c % 2 == 0 ? 1048576 : 500000 + c * 300000 ))
  if [ "${kind%-made-by-3}" = two ]; then
    maker=$([ "$kind" = two ] && echo 2 || echo 3)
    on "$maker" "touch $w/u$c"
    writers=
    for part in "3 0 5" "2 5 10"; do
      set -- $part
      # The last round's ready file goes before the writer starts, not in
      # its shell: a wait that found it would not wait for this writer.
      on "$1" "rm -f /tmp/u.ready"
      on "$1" "$helpers part-open $w/u$c $part 100000 /tmp/u.ready" \
        >/dev/null 2>&1 & writers="$writers $!"
      wait_on "$1" "[ -s /tmp/u.ready ]" 60 || fail "round $c: the writer on node $1 did not fsync"
    done
    writer=$writers
  elif [ "$kind" = stated ]; then
    run 1 "touch $w/u$c"
    expect 0
    on 2 "rm -f /tmp/u.ready"
    on 2 "$helpers part-open $w/u$c 2 0 10 100000 /tmp/u.ready" >/dev/null 2>&1 & writer=$!
    wait_on 2 "[ -s /tmp/u.ready ]" 60 || fail "round $c: the writer on node 2 did not fsync"
    usize=1000000
  elif [ "$kind" = listed ]; then
    for i in 1 3; do
      on "$i" "rm -f /tmp/look.stop; (until [ -e /tmp/look.stop ]; do ls -la $w; stat $w/u$c
        done) >/dev/null 2>&1 &"
    done
    run 2 "$helpers unsynced $w/u$c $usize"
    expect 0
    writer=
  else
    on 2 "rm -f /tmp/u.ready"
    on 2 "$helpers unsynced-open $w/u$c $usize /tmp/u.ready" >/dev/null 2>&1 & writer=$!
    wait_on 2 "[ -s /tmp/u.ready ]" 60 || fail "round $c: the writer on node 2 did not fsync"
  fi
  if [ "$kind" = open ] || [ "$kind" = stated ]; then
    wait_on 3 "[ \"\$(stat -c %s $w/u$c 2>/dev/null)\" = $usize ]" 30 ||
      fail "round $c: node 3 never saw the size of u$c"
  fi
  on 2 'kill -KILL $(pgrep -P $(cat /tmp/d.pid) karvd)'
  for i in 1 3; do on "$i" "touch /tmp/look.stop"; done
  wait_on 1 "[ \$(grep -c 'Recovered 1 nodes.' /tmp/d.out) -gt $recovered ]" 120 ||
    fail "round $c: node 1 did not recover node 2"
  if [ "${kind%-made-by-3}" = two ]; then
    for i in 3 1; do
      run "$i" "$helpers part-check $w/u$c 100000 3 0 5 2 5 10"
      [ "$rc" = 0 ] || fail "round $c (made on node $maker): node $i reads the file wrong: $out"
    done
  else
    check="unsynced-check $w/u$c $usize"
    [ "$kind" = stated ] && check="part-check $w/u$c 100000 3 0 0 2 0 10"
    run 1 "$helpers $check"
    [ "$rc" = 0 ] || fail "round $c: node 1 reads the file wrong: $out"
    wait_on 3 "[ \$(grep -c 'Recovered 1 nodes.' /tmp/d.out) -gt $recovered3 ]" 120 ||
      fail "round $c: node 3 did not recover node 2"
    run 3 "$helpers $check"
    [ "$rc" = 0 ] || fail "round $c: node 3 reads the file wrong: $out"
  fi
  echo "round $c: $out" >&2
  wait_on 2 "[ -s /tmp/d.rc ]" 60 || fail "round $c: node 2's daemon did not end"
  if [ -n "$writer" ]; then
    kill $writer 2>/dev/null || true
    for i in 2 3; do on "$i" "[ -s /tmp/u.ready ] && kill \$(cat /tmp/u.ready) 2>/dev/null; true"; done
    wait $writer 2>/dev/null || true
  fi
  on 2 "umount -l /mnt/fs1 2>/dev/null; true"
  start 2
  wait_on 2 "[ \$(grep -c 'karvd ready' /tmp/d.out) -gt $ready ]" 90 || fail "round $c: node 2 not ready again"
  mounted 2 && on 2 "ls $w >/dev/null 2>&1" || mount_ok 2
done
for i in 3 2 1; do umount_ok "$i"; done
# The blocks that the killed node had taken for data it never wrote show
# as lost; no inode may be damaged.
fsck_after_unmount
grep -Eq '^ +0   damaged$' <<<"$out" && grep -Eq '^ +0   repairable$' <<<"$out" ||
  fail "vrfsck -n after the rounds: $out"
echo PASS
