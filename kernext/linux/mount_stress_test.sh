#!/usr/bin/env bash
# The randomized stress through the mounts of real daemons: on each of
# NODES nodes PROCS processes of an ordinary user run stress_mix at once,
# each in a tree of its own and all in one shared tree, for each of SEEDS
# seeds from FIRST_SEED; after each seed every daemon lives, every node
# unmounts and vrfsck -n finds the file system clean, and the trees go.
#   mount_stress_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR STRESS_MIX
#                        [NODES [FIRST_SEED [SEEDS [OPERATIONS [PROCS [EXCLUDE]]]]]]
# Process P of node I runs seed SEED * 100 + I * 10 + P, so that a failure
# names the one stress_mix run to repeat; EXCLUDE (stress_mix -x) leaves
# kinds of operations out.  With STRESS_KEEP set to a directory, each
# process's output is kept there, every operation listed (stress_mix -v).
# A seed in which no stress process of any node makes a system call for
# STRESS_STALL seconds (default 240) is a hang: what it takes to find the
# cause goes into the kept logs (stall.txt of each node) and the seed fails.
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
stress=$(realpath "$6")
count=${7:-1} first=${8:-1} seeds=${9:-1} ops=${10:-1500} procs=${11:-4} exclude=${12:-}
user="setpriv --reuid=3001 --regid=3001 --clear-groups"
extra_cfg=${STRESS_CFG:-pagepool 16M}
stall=${STRESS_STALL:-240}
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up "$count" 1G
all=$(seq 1 "$count")
alive() {
  for i in $all; do
    on "$i" "[ -z \"\$(cat /tmp/d.rc 2>/dev/null)\" ] && ! grep -q 'unmounted by the system' /tmp/d.err" ||
      fail "seed $1: node $i's daemon: $(on "$i" 'tail -20 /tmp/d.err')"
  done
}
# The stress processes of node I, each with its count of system calls,
# read from /proc only: nothing that a hang holds (a process's memory or
# command line, the mount) is touched.
progress() {
  on "$1" 'me=$(readlink /proc/self/ns/net)
for d in /proc/[0-9]*; do
  read -r c 2>/dev/null <"$d/comm" && [ "$c" = stress_mix ] && [ "$(readlink "$d/ns/net")" = "$me" ] &&
    awk -v p="${d#/proc/}" "/^sysc[rw]:/ { s += \$2 } END { print p, s }" "$d/io" 2>/dev/null
done; true'
}
# Waits for the stress processes in PIDS; a stall (see above) fails the seed.
watch_stress() {
  local seed=$1 pids=("${@:2}") last="" now since=$SECONDS i kept
  while :; do
    now=""
    for i in $all; do now="$now  node $i: $(progress "$i" | tr '\n' ' ')"$'\n'; done
    [ "$now" != "$last" ] && { last=$now since=$SECONDS; }
    local running=0 ps
    for ps in "${pids[@]}"; do kill -0 "${ps%%:*}" 2>/dev/null && running=1; done
    [ "$running" = 1 ] || return 0
    if [ $((SECONDS - since)) -ge "$stall" ]; then
      kept=$(kept_logs)
      for i in $all; do mkdir -p "$kept/n$i" && stall_report "$i" "$kept/n$i/stall.txt"; done
      cp "$disks"/out.* "$kept/" 2>/dev/null || true
      fail "seed $seed: stalled, no stress process made a system call for $stall s" \
        "(pid and system calls of each):"$'\n'"$now""threads' stacks and dumps in $kept/n*/stall.txt"
    fi
    sleep 5
  done
}
for seed in $(seq "$first" $((first + seeds - 1))); do
  for i in $all; do mount_ok "$i"; done
  top=/mnt/fs1/s$seed
  run 1 "mkdir -p $top/shared && chown -R 3001:3001 $top"
  expect 0
  pids=()
  for i in $all; do
    for p in $(seq 1 "$procs"); do
      s=$((seed * 100 + i * 10 + p))
      on "$i" "$user mkdir $top/n$i.p$p && $user $stress ${STRESS_KEEP:+-v} ${exclude:+-x $exclude} $top/n$i.p$p $top/shared $s $ops" \
        > "$disks/out.$s" 2>&1 & pids+=("$!:$s")
    done
  done
  watch_stress "$seed" "${pids[@]}"
  bad=""
  for ps in "${pids[@]}"; do
    wait "${ps%%:*}" || bad="$bad"$'\n'"stress_mix seed ${ps#*:}: $(grep -v ': [0-9]* of ' "$disks/out.${ps#*:}" | tail -50)"
  done
  [ -z "${STRESS_KEEP:-}" ] || cp "$disks"/out.* "$STRESS_KEEP"/
  [ -z "$bad" ] || fail "seed $seed:$bad"
  alive "$seed"
  for i in $all; do umount_ok "$i"; done
  fsck_after_unmount
  expect 0 "File system is clean."
  echo "seed $seed: $((count * procs)) processes of $ops operations, vrfsck clean" >&2
  mount_ok 1
  run 1 "rm -rf $top"
  expect 0
  umount_ok 1
done
echo ok
