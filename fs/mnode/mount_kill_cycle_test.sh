#!/usr/bin/env bash
# Survivors of a node's crash, over CYCLES kill cycles on three nodes: in
# each cycle node 2 writes and fsyncs files in its directory while nodes 1
# and 3 look them up, list and stat them; then node 2's daemon (WHAT
# daemon) or its host (WHAT host) is killed with -9, right after it wrote a
# file of more than one block without an fsync and fsynced another.  The
# survivors recover it and read every acknowledged file back exactly,
# within a deadline that the seconds measured are printed beside, and the
# unsynced file gone or a prefix of what was written, never zeros in its
# place; node 2 starts again, takes its mount back (after a killed daemon)
# or mounts again (after a killed host) and reads them too.
#   mount_kill_cycle_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [CYCLES [WHAT [FILES]]]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
cycles=${6:-3}
what=${7:-daemon}
files=${8:-40}
helpers="python3 $src/fs/cache/mount_shared_helpers.py"
extra_cfg="pagepool 16M"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3
for i in 3 2 1; do mount_ok "$i"; done
w=/mnt/fs1/w
run 2 "mkdir $w"
expect 0
acked=$disks/acked
: > "$acked"

# start_host I: the node's host again, on the node's own device.
start_host() {
  on "$1" "setsid -f $host --device /dev/qd0 >>/tmp/host.log 2>&1
    for k in \$(seq 300); do [ -S /dev/qd0 ] && exit 0; sleep 0.1; done; exit 1" || fail "node $1: no host"
}
# survivors_read: the seconds until nodes 1 and 3 both stat, list and read
# every acknowledged file (60 at most).
survivors_read() {
  local t0=$SECONDS i
  for i in 1 3; do
    wait_on "$i" "ls -la $w >/dev/null 2>&1 && $helpers readback $w $acked >/dev/null 2>&1" 60 ||
      fail "cycle $c: node $i cannot read node 2's files: $(on $i "ls -la $w 2>&1 | tail -3; $helpers readback $w $acked 2>&1 | tail -2")"
  done
  echo $(( SECONDS - t0 ))
}
times="" remounted=0
for c in $(seq 1 "$cycles"); do
  ready=$(on 2 "grep -c 'karvd ready' /tmp/d.out")
  # Node 2 writes on while the survivors look its files up, list and stat
  # them; it is killed in the middle, with half its files acknowledged.
  before=$(wc -l < "$acked")
  on 2 "$helpers fsynced $w c$c $files $acked" > /dev/null 2>&1 & writer=$!
  for i in 1 3; do
    on "$i" "rm -f /tmp/look.stop; (until [ -e /tmp/look.stop ]; do ls -la $w >/dev/null 2>&1
      stat $w/c$c.* >/dev/null 2>&1; done) >/dev/null 2>&1 &"
  done
  until [ $(( $(wc -l < "$acked") - before )) -ge $(( files / 2 )) ]; do
    kill -0 $writer 2>/dev/null || fail "cycle $c: node 2's writer ended early"
    sleep 0.05
  done
  recovered=$(on 1 "grep -c 'Recovered 1 nodes.' /tmp/d.out || true")
  recovered3=$(on 3 "grep -c 'Recovered 1 nodes.' /tmp/d.out || true")
  # One a whole number of blocks (4 of 256 KiB), the others with a fragment.
  usize=$(( c == 2 ? 1048576 : 300000 + c * 200000 ))
  run 2 "$helpers unsynced $w/u$c $usize"
  expect 0
  if [ "$what" = host ]; then
    # The node's own host: the karvhost in this node's mount namespace.
    on 2 'for p in $(pgrep -x karvhost); do
      [ "$(readlink /proc/$p/ns/mnt)" = "$(readlink /proc/self/ns/mnt)" ] && kill -KILL $p; done; true'
  else
    on 2 'kill -KILL $(pgrep -P $(cat /tmp/d.pid) karvd)'
  fi
  t0=$SECONDS
  for i in 1 3; do on "$i" "touch /tmp/look.stop"; done
  wait_on 1 "[ \$(grep -c 'Recovered 1 nodes.' /tmp/d.out) -gt $recovered ]" 120 ||
    fail "cycle $c: node 1 did not recover node 2"
  # Node 3 reads once it has handled the failure too.
  wait_on 3 "[ \$(grep -c 'Recovered 1 nodes.' /tmp/d.out) -gt $recovered3 ]" 120 ||
    fail "cycle $c: node 3 did not recover node 2"
  rec=$(( SECONDS - t0 ))
  got=$(survivors_read)
  for i in 1 3; do
    run "$i" "$helpers unsynced-check $w/u$c $usize"
    [ "$rc" = 0 ] || fail "cycle $c: node $i reads the unsynced file wrong: $out"
  done
  times="$times $rec+$got"
  wait_on 2 "[ -s /tmp/d.rc ]" 60 || fail "cycle $c: node 2's daemon did not end"
  [ "$what" = host ] && start_host 2
  start 2
  wait_on 2 "[ \$(grep -c 'karvd ready' /tmp/d.out) -gt $ready ]" 90 || fail "cycle $c: node 2 not ready again"
  # The new daemon takes the kernel's mount back, every time; a killed host
  # took the mount with it, and a new mount serves the file system again.
  if [ "$what" = daemon ]; then
    wait_on 2 "ls $w >/dev/null 2>&1" 60 ||
      fail "cycle $c: node 2's mount not taken back: $(on 2 'grep -i remount /tmp/d.out /tmp/d.err | tail -3')"
  elif ! mounted 2 || ! on 2 "ls $w >/dev/null 2>&1"; then
    on 2 "umount /mnt/fs1 2>/dev/null; true"
    mount_ok 2
    remounted=$((remounted + 1))
  fi
  run 2 "$helpers readback $w $acked"
  expect 0
  # The killed node's writer has ended (with an error) by now.
  for k in $(seq 300); do kill -0 $writer 2>/dev/null || break; sleep 0.1; done
  ! kill -0 $writer 2>/dev/null || fail "cycle $c: node 2's writer still runs after its restart"
  wait $writer 2>/dev/null || true
done
if [ "$what" = daemon ]; then taken="mounts taken back: $cycles of $cycles"; else taken="new mounts: $remounted"; fi
echo "kill cycles ($what): $cycles; seconds to recovery + to the survivors' reads:$times; $taken" >&2
for i in 1 3; do
  on "$i" "[ -z \"\$(cat /tmp/d.rc 2>/dev/null)\" ] && ! grep -q 'unmounted by the system' /tmp/d.err" ||
    fail "node $i's daemon: $(on $i 'tail -5 /tmp/d.err')"
done
echo "mount kill cycle test passed"
