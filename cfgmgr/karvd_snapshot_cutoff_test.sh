#!/usr/bin/env bash
# A snapshot deletion cut off with the manager: stopped at its trigger after
# the emptying, and killed at a random moment in it.  On three nodes the
# next manager takes over, on one node the next mount (which must not wait
# for its own recovery); either way the deletion is then finished, the
# older snapshot reads as taken and the checker finds the file system
# clean.
#   karvd_snapshot_cutoff_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [NODES [KILLS]]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
n=${6:-3} kills=${7:-2}
extra_cfg="pagepool 32M"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up "$n" 400M 2
for i in $(seq "$n"); do mount_ok "$i"; done
d=/mnt/fs1/c
sums() { on "$1" "cd $2 && md5sum * | sort -k2"; }
# change: every file written anew, so that a snapshot taken before owns
# their inodes and blocks.
change() { on 1 "mkdir -p $d; for k in \$(seq 40); do head -c 70000 /dev/urandom > $d/f\$k; done;
  head -c 2000000 /dev/urandom > $d/big; sync"; }
change
run 1 "$bin/vrcrsnapshot fs1 keep"
expect 0
want=$(sums 1 $d)

mgr() { if [ "$n" = 1 ]; then echo 1; else manager_of "$1"; fi; }
# restart I: node I's daemon started again once the module let the old one
# go, and fs1 mounted there (the mount gets a minute, not a hang).
restart() {
  local ready k
  ready=$(on "$1" "grep -c 'karvd ready' /tmp/d.out")
  for k in $(seq 20); do
    start "$1"
    wait_on "$1" "[ \$(grep -c 'karvd ready' /tmp/d.out) -gt $ready ]" 10 && break
  done
  wait_on "$1" "[ \$(grep -c 'karvd ready' /tmp/d.out) -gt $ready ]" 5 || fail "node $1 did not start again"
  on "$1" "umount /mnt/fs1 2>/dev/null || umount -l /mnt/fs1 2>/dev/null || true"
  for k in $(seq 50); do
    run "$1" "timeout 60 $bin/karvmount M:fs1"
    grep -q "conflicting program mount is running" <<<"$out" || break
    sleep 0.1
  done
  [ "$rc" = 0 ] && mounted "$1" ||
    fail "node $1: fs1 did not mount again ($rc): $out $(on "$1" "timeout 30 $bin/karvadm dump waiters 2>&1 | tail -20")"
}
# after_cut NAME DOWN: the manager DOWN is gone; the next one (or DOWN
# again, on one node) has the deletion of NAME finished, running the
# command again while it stays asked for.
after_cut() {
  local at=1 k
  if [ "$n" = 1 ]; then restart 1; else
    [ "$2" = 1 ] && at=2
    wait_on "$at" "$bin/vrlsmgr fs1 2>/dev/null | grep -q '^fs1 '" 120 || fail "no manager after node $2"
  fi
  for k in $(seq 120); do
    run "$at" "$bin/vrlssnapshot fs1"
    grep -q "^$1 " <<<"$out" || break
    grep -q "^$1 .*DeleteRequired" <<<"$out" && run "$at" "$bin/vrdelsnapshot fs1 $1"
    sleep 1
  done
  grep -q "^$1 " <<<"$out" && fail "snapshot $1 left after its cut deletion: $out"
  [ "$(sums "$at" /mnt/fs1/.snapshots/keep/c)" = "$want" ] || fail "keep reads otherwise after $1"
  [ "$n" = 1 ] || restart "$2"
}

# Stopped at the trigger after the emptying.
change
run 1 "$bin/vrcrsnapshot fs1 t1"
expect 0
m=$(mgr 1)
run "$m" "$bin/karvadm test trigger stopAfterDeleteSnapshotStarted 1; $bin/vrdelsnapshot fs1 t1"
wait_on "$m" "[ -s /tmp/d.rc ]" 60 || fail "node $m's daemon did not stop in the deletion"
after_cut t1 "$m"
remount_all() { for i in $(seq "$n"); do mount_ok "$i"; done; }
for i in $(seq "$n"); do umount_ok "$i"; done
fsck_after_unmount
expect 0
remount_all

# Killed at a random moment of the deletion.
for k in $(seq "$kills"); do
  change
  run 1 "$bin/vrcrsnapshot fs1 k$k"
  expect 0
  m=$(mgr 1)
  on "$m" "$bin/vrdelsnapshot fs1 k$k >/tmp/del.out 2>&1 &"
  sleep "0.$((RANDOM % 9 + 1))"
  on "$m" "kill -9 \$(pgrep --ns \$\$ --nslist net -P \$(cat /tmp/d.pid) karvd)" || true
  wait_on "$m" "[ -s /tmp/d.rc ]" 30 || fail "node $m's daemon did not end"
  after_cut "k$k" "$m"
done
for i in $(seq "$n"); do umount_ok "$i"; done
# A daemon killed in the deletion may leave a block it had just taken
# unreferenced: nothing else, and -y takes it back.
fsck_after_unmount
[ "$rc" = 0 ] || { [ "$rc" = 8 ] && grep -Eq '^ +0   damaged$' <<<"$out" &&
  ! grep -Eqi "duplicate|orphaned [1-9]" <<<"$out"; } || fail "vrfsck -n after the kills: $out"
fsck_after_unmount -y
[ "$rc" = 0 ] || [ "$rc" = 4 ] || fail "vrfsck -y after the kills: $rc: $out"
fsck_after_unmount
expect 0
echo "snapshot cut-off test passed"
