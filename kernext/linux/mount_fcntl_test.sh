#!/usr/bin/env bash
# fcntl record locks through real mounts, taken by the lock tool on one
# node and on two.  One node: conflicts between processes answer EAGAIN,
# F_GETLK names the holder, a waiter wakes when the holder unlocks and a
# signal ends its wait with EINTR, a close drops the process's locks, and
# the daemon is asked for no token.  Once every locker has ended, the file
# can leave each node's cache.  Two nodes: the same across the nodes,
# with EACCES for a no-wait conflict with the other node, and a holder
# node whose daemon is killed keeps no one out once it is recovered, not
# even a waiter that slept on it.  An open file description's locks go with
# its release, while another process of its node keeps the file open.
# With BENCH set to a count, each node also times that many lock and unlock
# pairs through the mount and, for reference, on a tmpfs file.
#   mount_fcntl_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR LOCKTOOL [MODE [BENCH]]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
tool=$(realpath "$6")
mode=${7:-single} bench=${8:-}
n=1
if [ "$mode" = cluster ]; then
  # Node 2's daemon is killed: node 1 alone keeps the quorum.
  n=2 extra_cfg=$'usesinglenodequorum yes\nwait4tromirl no'
fi
name=$("$nodes" name kf $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up $n
# The file is made on node 1 before the other node mounts: node 1 is then
# the root's metanode.
mount_ok 1
run 1 "echo data > /mnt/fs1/f"
expect 0
[ "$n" = 1 ] || mount_ok 2
hold_if_asked

# Each lock process runs detached on its node, its steps' answers in a log
# beside the disks, which every node sees; its hold steps wait on its FIFO
# there.  locker I STEP...: a new process on node I, its number in $k; a
# step "hold" is its FIFO's.
k=0
locker() {
  local i=$1 steps
  shift
  k=$((k + 1))
  mkfifo "$disks/go$k"
  steps=$(sed "s|\bhold\b|hold:$disks/go$k|g" <<<"$*")
  on "$i" "setsid -f sh -c 'exec $tool /mnt/fs1/f $steps > $disks/log$k 2>&1'"
  wait_for $k "pid "
}
log() { cat "$disks/log$1"; }
pid_of() { sed -n 's/^pid //p' "$disks/log$1"; }
# wait_for K TEXT [SECONDS]: process K printed a line that begins with TEXT.
wait_for() {
  local end=$((SECONDS + ${3:-30}))
  until awk -v t="$2" 'index($0, t) == 1 { f = 1 } END { exit !f }' "$disks/log$1" 2>/dev/null; do
    [ $SECONDS -lt $end ] || fail "process $1 printed no '$2': $(log "$1" 2>&1)"
    sleep 0.1
  done
}
# said K LINE: process K printed the whole line.
said() { grep -qxF -- "$2" "$disks/log$1" || fail "process $1 did not print '$2': $(log "$1")"; }
# go K: lets process K past its hold, and waits until it holds again or ends.
go() {
  local held
  held=$(grep -c '^holding' "$disks/log$1")
  echo > "$disks/go$1"
  local end=$((SECONDS + 30))
  while [ -d "/proc/$(pid_of "$1")" ] && [ "$(grep -c '^holding' "$disks/log$1")" = "$held" ]; do
    [ $SECONDS -lt $end ] || fail "process $1 did not go on: $(log "$1")"
    sleep 0.1
  done
}
# blocked K: process K sleeps in fcntl (system call 72).
blocked() {
  local end=$((SECONDS + 30))
  until [ "$(cut -d' ' -f1 "/proc/$(pid_of "$1")/syscall" 2>/dev/null)" = 72 ]; do
    [ $SECONDS -lt $end ] || fail "process $1 is not waiting in fcntl: $(log "$1")"
    sleep 0.1
  done
}

# once I STEP...: a process that runs its steps and ends, waited for.
once() {
  locker "$@"
  local end=$((SECONDS + 30))
  while [ -d "/proc/$(pid_of $k)" ]; do
    [ $SECONDS -lt $end ] || fail "process $k did not end: $(log $k)"
    sleep 0.1
  done
}
# ranges_asked I: how many fcntl range token requests node I's daemon has
# served (its byte-range lock handler); nothing when the dump fails.
ranges_asked() {
  on "$1" "$bin/karvadm dump mb" | awk '/^Count of mailbox message handler invocations/ { c = 1 }
    /type +44 +Byte range lock handler/ { n = $1 } END { if (c) print n + 0 }'
}

# The rivals of node 1's holder run on the other node; on one node they are
# other processes of the same node.  A no-wait conflict with another node's
# lock answers EACCES, one with a lock of the same node EAGAIN.
other=$n conflict=EACCES
[ "$mode" = single ] && conflict=EAGAIN

locker 1 set:w:0:100 hold set:u:0:0 hold
holder=$k
wait_for $holder holding
said $holder "set:w:0:100: ok"
locker "$other" set:w:50:10 get:w:0:0 get:r:100:0 set:r:100:1 hold
wait_for $k holding
said $k "set:w:50:10: $conflict"
said $k "get:w:0:0: w 0 100 pid $(pid_of $holder)"
said $k "get:r:100:0: unlocked"
said $k "set:r:100:1: ok"
go $k
once 1 set:w:50:10
said $k "set:w:50:10: EAGAIN"

# A waiter sleeps until the holder unlocks, then has its lock at once.  It
# does not poll: among nodes it asks for the token once before it sleeps
# and once when told to retry.
asked=$(ranges_asked "$other")
locker "$other" wait:w:0:10 hold close hold
waiter=$k
blocked $waiter
unlocks=$(ranges_asked 1)
go $holder
[ "$(ranges_asked 1)" = "$unlocks" ] || fail "an unlock asked the daemon"
wait_for $waiter holding 10
said $waiter "wait:w:0:10: ok"
[ "$mode" = single ] || [ "$(ranges_asked "$other")" -le $((asked + 2)) ] ||
  fail "the waiter asked $(($(ranges_asked "$other") - asked)) times for the token"
# A signal ends a wait with EINTR, and the request is withdrawn: it is not
# granted when the waiter's lock goes below.
locker 1 wait:w:5:1 hold
signalled=$k
blocked $signalled
kill -USR1 "$(pid_of $signalled)"
wait_for $signalled holding 10
said $signalled "wait:w:5:1: EINTR"
# A close of any of the waiter's descriptors drops its locks.
locker 1 get:w:0:0 hold
wait_for $k holding
said $k "get:w:0:0: w 0 10 pid $(pid_of $waiter)"
go $k
go $waiter
said $waiter "close: ok"
locker 1 get:w:0:0 hold
wait_for $k holding
said $k "get:w:0:0: unlocked"
go $k
go $signalled
go $waiter
go $holder
# An open file description's locks go with its release, which the kernel
# sends no unlock for, even while another process of the holder's node
# keeps the file open: a waiter gets them.
locker 1 hold
keeper=$k
locker 1 oset:w:0:10 hold
oholder=$k
wait_for $oholder holding
said $oholder "oset:w:0:10: ok"
locker "$other" oset:w:0:10 owait:r:0:10 hold
owaiter=$k
blocked $owaiter
said $owaiter "oset:w:0:10: $conflict"
go $oholder
wait_for $owaiter holding 10
said $owaiter "owait:r:0:10: ok"
go $owaiter
go $keeper
# One node asks its daemon for no token.
[ "$mode" = cluster ] || [ "$(ranges_asked 1)" = 0 ] || fail "one node asked $(ranges_asked 1) times"

if [ -n "$bench" ]; then
  for i in $(seq 1 $n); do
    run "$i" "$tool /mnt/fs1/f pairs:$bench && touch /dev/shm/f && $tool /dev/shm/f pairs:$bench"
    expect 0
    echo "bench node $i: mount $(sed -n 2p <<<"$out" | cut -d' ' -f2-), tmpfs $(sed -n 4p <<<"$out" | cut -d' ' -f2-)"
  done
fi

# Every process that locked the file has ended: each node can let the file
# go from its cache, which holds no lock of the kernel's for it any more,
# and its daemon goes on.
if [ "$mode" = cluster ]; then
  run 1 "stat -c %i /mnt/fs1/f"
  ino=$out
  for i in 1 2; do
    wait_on "$i" "$bin/karvadm test steal fs1 $ino statcache | grep -q 'returns 0'" 30 ||
      fail "node $i keeps the locked file: $(on "$i" "$bin/karvadm test steal fs1 $ino statcache")"
    on "$i" "[ ! -s /tmp/d.rc ] && ! grep -q Assert /tmp/d.err" ||
      fail "node $i's daemon ended as it let the locked file go: $(on "$i" 'tail -12 /tmp/d.err')"
  done
fi

# A holder whose daemon is killed: once node 1 has recovered its node, the
# lock it held keeps no one out, neither a request made after the recovery
# nor one that already waited for the holder's word, which never comes.
if [ "$mode" = cluster ]; then
  locker 2 set:w:0:0 hold
  wait_for $k holding
  said $k "set:w:0:0: ok"
  once 1 set:w:0:1
  said $k "set:w:0:1: EACCES"
  locker 1 wait:w:0:1 hold
  early=$k
  blocked $early
  on 2 "kill -KILL \$(pgrep -P \$(cat /tmp/d.pid) karvd)"
  wait_on 1 "grep -q 'Recovered 1 nodes.' /tmp/d.out" 60 || fail "node 1 did not recover node 2"
  wait_for $early holding 30
  said $early "wait:w:0:1: ok"
  go $early
  once 1 wait:w:0:0 get:w:0:0
  said $k "wait:w:0:0: ok"
  # Node 1 keeps the fcntl range token those locks took; its file's last
  # release at the unmount gives it back, and the daemon goes on.
  umount_ok 1
  sleep 2
  on 1 "[ ! -s /tmp/d.rc ] && ! grep -q Assert /tmp/d.err" ||
    fail "node 1's daemon ended at the unmount: $(on 1 'tail -12 /tmp/d.err')"
fi
echo "karv mount fcntl test passed ($mode)"
