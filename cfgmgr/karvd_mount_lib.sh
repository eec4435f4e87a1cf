# Shared part of the tests through mounts on real daemons, sourced after
# nodes, host, karvd, zupts and src are set (the arguments every such test
# takes: KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR).  It names the cluster,
# sources the daemons' test library and gives the steps to make a file
# system and mount it on /mnt/fs1 of every node.
bin=$(cd "$(dirname "$karvd")/../cfgmgr" && pwd)
name=${name:-$("$nodes" name km $$)}
. "$src/quintal/karvd_test_lib.sh"

# mount_cluster_up N [DISK_SIZE [DISKS [VRCRFS_OPTIONS]]]: N daemons ready
# (one node: cluster type single), then file system fs1 made over DISKS
# file disks of DISK_SIZE (default 2 of 1G) with /mnt/fs1 as its mount
# point on every node.  The file disks lie in the build tree, which every
# node sees, and go with the test.  With $mount_before_start set to a
# command, it runs with the node's number before each daemon starts.
mount_cluster_up() {
  local n=$1 size=${2:-1G} count=${3:-2} opts=${4:-} i descs="" paths=""
  [ "$n" = 1 ] && extra_cfg=$'clustertype single\nmultinode no'${extra_cfg:+$'\n'$extra_cfg}
  karvd_nodes_up "$n"
  for i in $(seq 1 "$n"); do ${mount_before_start:-:} "$i"; start "$i"; done
  for i in $(seq 1 "$n"); do
    wait_on "$i" "grep -q 'karvd ready' /tmp/d.out" 60 || fail "node $i: no 'karvd ready'"
  done
  disks=$(cd "$(dirname "$host")/../.." && pwd)/mount-$name
  mkdir -p "$disks"
  trap 'cleanup; rm -rf "$disks"' EXIT
  for i in $(seq 1 "$count"); do
    truncate -s "$size" "$disks/d$i"
    paths="$paths${paths:+;}$disks/d$i:file"
    descs="$descs${descs:+;}$disks/d$i:file:512:$i:1:1"
  done
  for i in $(seq 1 "$n"); do
    on "$i" "mkdir -p /mnt/fs1 && echo 'fs1 rw,disks=$paths /mnt/fs1' > /var/karv/etc/filesystems"
  done
  run 1 "$bin/vrcrfs fs1 -d '$descs' $opts"
  expect 0 "Completed creation of file system fs1."
}

# A refused mount's command ends in the daemon once its watcher, polling
# each second, sees the helper gone; until then a new mount conflicts.
mount_fs() {
  local k
  for k in $(seq 50); do
    run "$1" "$bin/karvmount M:fs1"
    grep -q "conflicting program mount is running" <<<"$out" || return 0
    sleep 0.1
  done
}
mounted() { on "$1" "grep -q '^fs1 /mnt/fs1 fuse.karv ' /proc/mounts"; }
# mount_ok I / umount_ok I [HOW]: mounted (or unmounted) or the test fails.
mount_ok() {
  mount_fs "$1"
  expect 0
  mounted "$1" || fail "node $1: fs1 not on /mnt/fs1: $(on "$1" 'cat /proc/mounts')"
}
umount_ok() {
  run "$1" "${2:-umount} /mnt/fs1"
  expect 0
  wait_on "$1" "! grep -q ' /mnt/fs1 ' /proc/mounts" || fail "node $1: still mounted"
}
# The node that manages fs1, as vrlsmgr on node I prints it
# (of 3 nodes).
manager_of() {
  local i=$1 line addr
  run "$i" "$bin/vrlsmgr fs1"
  line=$(grep '^fs1 ' <<<"$out") || return 1
  addr=$(awk '{print $2}' <<<"$line")
  for k in 1 2 3; do
    [ "$addr" = "$k" ] || [ "$addr" = "$("$nodes" addr "$name" "$k")" ] && { echo "$k"; return 0; }
  done
  return 1
}
# hold_if_asked: with KARV_HOLD set, print how to reach the nodes and wait
# there (a developer's look at a mounted cluster; the test never sets it).
hold_if_asked() {
  [ -n "${KARV_HOLD:-}" ] || return 0
  echo "HOLD: export KARVNODES_DIR=$KARVNODES_DIR; $nodes exec $name 1 bash" >&2
  sleep "$KARV_HOLD"
}
# run_unmounted I COMMAND: COMMAND, which needs fs1 unmounted on every
# node, on node I once every node's unmount has reached the manager (a
# plain umount returns before the daemon has unmounted, see the README):
# asked again while the answer is that fs1 is mounted; its status and
# output are the last run's.
run_unmounted() {
  local k
  for k in $(seq 20); do
    run "$1" "$2"
    grep -Eq "is mounted on|File system is mounted" <<<"$out" || return 0
    sleep 0.5
  done
}
# fs_block_size: fs1's block size in bytes into bsize, asked on node 1.
fs_block_size() {
  run 1 "$bin/vrlsfs fs1 -B"
  expect 0
  bsize=$(awk '$1 == "-B" { print $2 }' <<<"$out")
  [ -n "$bsize" ] || fail "no block size in: $out"
}
# fsck_after_unmount [OPTIONS]: vrfsck fs1 on node 1 once unmounted.
fsck_after_unmount() { run_unmounted 1 "$bin/vrfsck fs1 ${1:--n}"; }
# What a hang on node I leaves to find its cause, into FILE: each thread's
# state, kernel stack, system call and signals (a shutdown signal left
# pending shows), of the host (and its keeper), the daemon and the tests'
# programs (stress_mix, python3); the daemon's dump (under a timeout: its
# threads may be the ones stuck); the waiting requests of its FUSE
# connections, which only the machine's own /sys shows.
stall_report() {
  on "$1" 'me=$(readlink /proc/self/ns/net)
for d in /proc/[0-9]*; do
  read -r c 2>/dev/null <"$d/comm" || continue
  case $c in karvhost|karvhost-keeper|karvd|stress_mix|python3) ;; *) continue ;; esac
  [ "$(readlink "$d/ns/net")" = "$me" ] || continue
  for t in "$d"/task/*; do
    echo "=== ${d#/proc/} $c thread ${t##*/} $(cat "$t/comm") state $(awk "{ print \$3 }" "$t/stat")"
    echo "syscall: $(cat "$t/syscall" 2>&1)"
    echo "signals: $(grep -E "^(SigPnd|ShdPnd|SigBlk)" "$t/status" | tr "\n" " ")"
    cat "$t/stack" 2>&1
  done
done
echo "=== karvadm dump all"
timeout 120 '"$bin"'/karvadm dump all 2>&1' >"$2" 2>&1 || true
  local dev at
  echo "=== FUSE connections" >>"$2"
  on "$1" 'awk "{ for (f = 7; \$f != \"-\"; f++); if (\$(f + 1) ~ /^fuse/) print \$3, \$5 }" /proc/self/mountinfo' |
    while read -r dev at; do
      echo "$at (connection ${dev#*:}): waiting $(cat "/sys/fs/fuse/connections/${dev#*:}/waiting" 2>&1)"
    done >>"$2" 2>&1 || true
}
