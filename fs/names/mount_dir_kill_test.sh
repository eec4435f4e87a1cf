#!/usr/bin/env bash
# A node killed inside directory operations: on three nodes, node 2 makes,
# renames and removes directories in the root and in a directory of its
# own while node 1 does the same in the root, and node 2's daemon is killed
# with -9 in each of CYCLES cycles, in the middle of them or, every other
# cycle, stopped at the trigger point of a mkdir, rmdir or rename after its
# records reached the log (or, for a rename, only its first ones).  Node 1 recovers it each time and node 2 starts
# again.  Once every node has unmounted, vrfsck -n finds at most lost
# blocks: every directory named in one, and every link count as its names
# and subdirectories make it.
#   mount_dir_kill_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [CYCLES]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
cycles=${6:-20}
extra_cfg="pagepool 16M"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3
for i in 3 2 1; do mount_ok "$i"; done
run 2 "mkdir /mnt/fs1/own"
expect 0

# dir_ops NODE TAG: directories made, renamed across parents and removed
# until the node's daemon goes or /tmp/ops.stop is made (4000 rounds at
# most); a failure is the kill's.
dir_ops() {
  on "$1" "rm -f /tmp/ops.stop; cd /mnt/fs1 && for k in \$(seq 4000); do
      [ -e /tmp/ops.stop ] && exit 0
      mkdir $2.\$k $2.\$k/s || exit 0
      mv $2.\$k/s own/$2.s\$k 2>/dev/null || mv $2.\$k/s $2.\$k/t || exit 0
      mv $2.\$k $2.m\$k || exit 0
      rmdir $2.m\$k/t own/$2.s\$k 2>/dev/null; rmdir $2.m\$k || exit 0
    done" > /dev/null 2>&1
}
points=(KVLMkdirForceAndKill KVLRmdirForceAndKill KVLRenameForceAndKill TestCompoundLogRecords)
for c in $(seq 1 "$cycles"); do
  ready=$(on 2 "grep -c 'karvd ready' /tmp/d.out")
  recovered=$(on 1 "grep -c 'Recovered 1 nodes.' /tmp/d.out || true")
  point=""
  if (( c % 2 == 0 )); then
    point=${points[$(( (c / 2 - 1) % 4 ))]}
    run 2 "$bin/karvadm test trigger $point 20"
    expect 0
  fi
  dir_ops 2 n2c$c & ops2=$!
  dir_ops 1 n1c$c & ops1=$!
  if [ -n "$point" ]; then
    wait_on 2 "[ -s /tmp/d.rc ]" 120 || fail "cycle $c: node 2 did not stop at $point"
    on 2 "grep -q 'Trigger point $point reached' /tmp/d.err" ||
      fail "cycle $c: node 2 ended otherwise: $(on 2 'tail -5 /tmp/d.err')"
  else
    sleep "$(( RANDOM % 3 )).$(( RANDOM % 10 ))"
    on 2 'kill -KILL $(pgrep -P $(cat /tmp/d.pid) karvd)'
  fi
  wait_on 1 "[ \$(grep -c 'Recovered 1 nodes.' /tmp/d.out) -gt $recovered ]" 120 ||
    fail "cycle $c: node 1 did not recover node 2"
  wait $ops2 || true
  on 1 "touch /tmp/ops.stop"
  wait $ops1 || true
  wait_on 2 "[ -s /tmp/d.rc ]" 60 || fail "cycle $c: node 2's daemon did not end"
  start 2
  wait_on 2 "[ \$(grep -c 'karvd ready' /tmp/d.out) -gt $ready ]" 90 || fail "cycle $c: node 2 not ready again"
  wait_on 2 "ls /mnt/fs1 >/dev/null 2>&1" 60 || fail "cycle $c: node 2's mount not taken back"
done
for i in 3 2 1; do umount_ok "$i"; done
run_unmounted 1 "$bin/vrfsck fs1 -n"
# Lost blocks are what a kill may leave (see the README); nothing else is.
problems=$(grep -iE "not referenced|link count|^ *[1-9][0-9]* +(repairable|damaged|orphaned)" <<<"$out" || true)
[ -z "$problems" ] || fail "vrfsck -n after $cycles kills in directory operations: $(head -c 3000 <<<"$out")"
grep -Eq "File system is clean.|Lost blocks were found" <<<"$out" ||
  fail "vrfsck -n: $(head -c 3000 <<<"$out")"
echo "directory kill cycles: $cycles; vrfsck: $(grep -E 'clean|Lost blocks' <<<"$out" | head -1)" >&2
echo PASS
