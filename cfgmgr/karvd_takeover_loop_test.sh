#!/usr/bin/env bash
# The manager's takeover and then the last unmount, again and again, among
# three daemons with group services: nodes 1 and 2 mount fs1 and node 1
# writes and syncs a file; the daemon of the file system's manager is killed
# with -9; another node takes the file system over and recovers it; then
# every mount ends, the last one on the new manager, and the killed daemon
# starts again.  Each round's
# file reads whole, no daemon asserts and every unmount succeeds.
#   karvd_takeover_loop_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [ROUNDS]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
rounds=${6:-3}
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3

no_asserts() {
  for k in 1 2 3; do
    on "$k" "! grep -qi 'assert' /tmp/d.err /tmp/d.out" ||
      fail "node $k asserted: $(on "$k" 'grep -i -A3 assert /tmp/d.err /tmp/d.out')"
  done
}

declare -A ready=([1]=1 [2]=1 [3]=1)
for r in $(seq 1 "$rounds"); do
  for i in 2 1; do mount_ok "$i"; done
  run 1 "head -c $((r * 100000)) /dev/urandom > /mnt/fs1/r$r && sync /mnt/fs1/r$r /mnt/fs1 && md5sum /mnt/fs1/r$r > $disks/r$r.sum"
  expect 0
  m=$(manager_of 1) || fail "round $r: no manager: $out"
  # The manager's daemon dies; one of the others takes over.
  on "$m" "kill -KILL \$(pgrep -P \$(cat /tmp/d.pid) karvd)"
  wait_on "$m" "[ -s /tmp/d.rc ]" || fail "round $r: the killed daemon of node $m did not end"
  left=""
  for k in 1 2 3; do [ "$k" = "$m" ] || left+=" $k"; done
  set -- $left
  wait_on "$1" "$bin/vrlsmgr fs1 2>/dev/null | grep -q '^fs1 '" 60 || fail "round $r: no new manager"
  new=$(manager_of "$1") || fail "round $r: no new manager: $out"
  [ "$new" != "$m" ] || fail "round $r: node $m still manages fs1"
  for k in 1 2; do
    [ "$k" = "$m" ] && continue
    wait_on "$k" "md5sum -c --quiet $disks/r$r.sum" 60 || fail "round $r: node $k lost r$r"
  done
  # Every mount ends, the new manager's last.
  for k in 2 1; do
    [ "$k" = "$m" ] || [ "$k" = "$new" ] || umount_ok "$k"
  done
  [ "$new" = 3 ] || umount_ok "$new"
  [ "$m" = 3 ] || on "$m" "umount /mnt/fs1 2>/dev/null; true"
  start "$m"
  ready[$m]=$((ready[$m] + 1))
  wait_on "$m" "[ \$(grep -c 'karvd ready' /tmp/d.out) -ge ${ready[$m]} ]" 60 ||
    fail "round $r: node $m did not start again"
  on "$m" "! grep -q ' /mnt/fs1 ' /proc/mounts || umount /mnt/fs1" || fail "round $r: node $m's mount stays"
  no_asserts
done
echo "karvd takeover loop test passed ($rounds rounds)"
