#!/usr/bin/env bash
# Snapshot histories on three nodes: first a fixed one of creates, changes
# and deletions in mixed order, then seeded random ones in which files are
# written and removed from any node and snapshots are taken and deleted in
# any order.  After every deletion each remaining snapshot reads as it was
# taken; at the end the checker finds the file system clean.
#   karvd_snapshot_history_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [SEED [STEPS [SEEDS]]]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
seed=${6:-1} steps=${7:-60} seeds=${8:-1}
extra_cfg="pagepool 32M"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3 400M 2 "${KARV_HISTORY_VRCRFS:-}"
for i in 1 2 3; do mount_ok "$i"; done
d=/mnt/fs1/h
on 1 "mkdir -p $d"

declare -A live taken   # file -> md5; "snapshot file" -> md5
snaps=()
put() {   # put NODE FILE BYTES
  run "$1" "head -c $3 /dev/urandom > $d/$2 && md5sum < $d/$2"
  expect 0
  live[$2]=${out%% *}
}
snap() {
  run 1 "$bin/vrcrsnapshot fs1 $1"
  expect 0
  local f
  for f in "${!live[@]}"; do taken["$1 $f"]=${live[$f]}; done
  snaps+=("$1")
}
# Every remaining snapshot holds exactly the files it was taken with.
check_snaps() {
  local s k got want
  for s in "${snaps[@]}"; do
    want=$(for k in "${!taken[@]}"; do
      if [ "${k%% *}" = "$s" ]; then echo "${k#* } ${taken[$k]}"; fi
    done | sort)
    run $((RANDOM % 3 + 1)) "cd /mnt/fs1/.snapshots/$s/h && for f in *; do [ -e \"\$f\" ] && echo \"\$f \$(md5sum < \"\$f\" | cut -d' ' -f1)\"; done | sort"
    [ "$rc" = 0 ] && [ "$out" = "$want" ] || fail "$1: snapshot $s reads otherwise: $out, not: $want"
  done
}
del() {
  run 1 "$bin/vrdelsnapshot fs1 $1"
  expect 0 "Delete snapshot $1 complete, err = 0"
  local k keep=()
  for k in "${!taken[@]}"; do
    if [ "${k%% *}" = "$1" ]; then unset "taken[$k]"; fi
  done
  for k in "${snaps[@]}"; do
    if [ "$k" != "$1" ]; then keep+=("$k"); fi
  done
  snaps=(${keep[@]+"${keep[@]}"})
  check_snaps "after deleting $1"
}

# The fixed history.
for c in a b c; do put 1 v 100; snap o$c; done
put 2 v 100
del ob; del oc
snap oe; snap of
put 3 v 100
del oa
put 1 pb 2000000
snap p1; snap p2; snap p3
put 2 pb 2000000
del p3; del p2
for s in "${snaps[@]}"; do del "$s"; done

# The random ones: at most six snapshots at once.
for sd in $(seq "$seed" $((seed + seeds - 1))); do
  RANDOM=$sd
  for n in $(seq "$steps"); do
    r=$((RANDOM % 10)) node=$((RANDOM % 3 + 1))
    if [ "$r" -lt 4 ]; then
      f=$(( RANDOM % 5 ))
      case $f in 0) put $node v 100 ;; 1) put $node pb 2000000 ;; *) put $node w$f $((RANDOM * 10)) ;; esac
    elif [ "$r" = 4 ] && [ ${#live[@]} -gt 0 ]; then
      f=$(printf '%s\n' "${!live[@]}" | sort | sed -n "$((RANDOM % ${#live[@]} + 1))p")
      run $node "rm $d/$f"
      expect 0
      unset "live[$f]"
    elif [ "$r" -lt 8 ] && [ ${#snaps[@]} -lt 6 ]; then
      snap "s$sd-$n"
    elif [ ${#snaps[@]} -gt 0 ]; then
      del "${snaps[$((RANDOM % ${#snaps[@]}))]}"
    fi
  done
  for s in "${snaps[@]}"; do del "$s"; done
done
for i in 1 2 3; do kill -0 "$(dpid "$i")" || fail "node $i: no daemon"; done
for i in 1 2 3; do umount_ok "$i"; done
fsck_after_unmount
expect 0
echo "snapshot history test passed"
