#!/usr/bin/env bash
# A node's daemon killed with -9 while the other two write and fsync files
# in their own directories and list each other's, round after round on
# three nodes.  Each round is one of these kinds:
#   plain     a node that manages nothing
#   moved     fs1's manager moved (vrchmgr) to a node that is not the
#             cluster manager, then that node
#   manager   fs1's manager where it is
#   ccmgr     the cluster manager
#   both      the cluster manager once fs1's manager is moved there too
#   restripe  fs1's manager as a vrrestripefs -b on a survivor begins
#   deldisk   fs1's manager as a vrdeldisk on a survivor begins
# Both survivors go on writing within a deadline (the longest pause between
# two of a survivor's acknowledged files is printed), each reads every file
# the other acknowledged, no wait in any daemon outlasts the failure
# timeouts, and the killed daemon, started again, is ready and serves its
# node's mount again without a new mount.  A restripe or deletion whose
# manager was killed ends either done (0) or with 104 "Lost connection to
# file system daemon." and the line that names the killed manager's node.
# With KARV_FAILOVER_UID set, the writers and listers run as that ordinary
# user, who also holds a record lock from a stopped process through the
# kill (another of its processes waiting for it on the other survivor) and
# tries to stop and kill a survivor's daemon and to move the manager: none
# of it may hang or end the recovery.
#   karvd_failover_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [ROUNDS [KINDS]]
# KINDS is a list of the kinds above, taken in turn (default all of them).
# KARV_FAILOVER_DISK_SIZE sets the size of fs1's two disks (512M); with
# KARV_FAILOVER_FILL set, the writers go on through "No space left on
# device" (a refused file counts as their progress and is never
# acknowledged) and each round from the third on first removes the files
# of the round two before, so the disks fill up and stay nearly full.
# KARV_FAILOVER_BEFORE is the number of files (5) each writer answers
# before the kill, KARV_FAILOVER_FILE_TIMES how many times (1) the usual
# length of a few KiB each file has.
# KARV_FAILOVER_CRFS adds options to vrcrfs (such as the log size, -L),
# KARV_FAILOVER_CFG lines to every karv.cfg.
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
rounds=${6:-6}
read -r -a kinds <<<"${7:-plain moved manager ccmgr restripe deldisk both}"
helpers="python3 $src/fs/cache/mount_shared_helpers.py"
extra_cfg="pagepool 32M${KARV_FAILOVER_CFG:+
$KARV_FAILOVER_CFG}"
. "$src/cfgmgr/karvd_mount_lib.sh"
fill=${KARV_FAILOVER_FILL:-} before=${KARV_FAILOVER_BEFORE:-5} times=${KARV_FAILOVER_FILE_TIMES:-1}
mount_cluster_up 3 "${KARV_FAILOVER_DISK_SIZE:-512M}" 2 "${KARV_FAILOVER_CRFS:-}"
for i in 1 2 3; do mount_ok "$i"; done
run 1 "mkdir /mnt/fs1/w1 /mnt/fs1/w2 /mnt/fs1/w3"
expect 0
uid=${KARV_FAILOVER_UID:-}
as_user=""
if [ -n "$uid" ]; then
  as_user="setpriv --reuid $uid --regid $uid --clear-groups"
  # Made durable at once: an owner change that only node 1's cache holds
  # is not what these rounds are about.
  run 1 "chown $uid:$uid /mnt/fs1/w1 /mnt/fs1/w2 /mnt/fs1/w3 && sync /mnt/fs1"
  expect 0
  # The record-lock files hold their space from the start: on full disks
  # the lock holders' lines go into what each file already has.
  if [ -n "$fill" ]; then
    run 1 "for r in \$(seq $rounds); do for i in 1 2 3; do echo reserved > /mnt/fs1/w\$i/lock\$r; done; done &&
      chown $uid:$uid /mnt/fs1/w[123]/lock* && sync /mnt/fs1"
    expect 0
  fi
fi
extra=$disks/d9
truncate -s 256M "$extra"

ccmgr_of() {
  local i
  for i in 1 2 3; do
    on "$i" "$bin/karvadm dump cfgmgr 2>/dev/null | grep -q '^Cluster configuration manager is .*(this node)'" &&
      { echo "$i"; return 0; }
  done
  return 1
}
# acks I: node I's files acknowledged, or refused for want of space.
acks() { cat "$disks/acked$1" "$disks/full$1" 2>/dev/null | wc -l; }
# writer I R: node I writes and fsyncs files r<R>.<k> in its directory (on
# until told to stop) and lists the other writer's directory meanwhile.
writer() {
  local i=$1 r=$2 other=$3
  on "$i" "rm -f /tmp/w.stop /tmp/w.rc; setsid -f $as_user sh -c '
    k=0; while [ ! -e /tmp/w.stop ]; do
      $helpers fsynced /mnt/fs1/w$i r$r.\$k 1 $disks/acked$i $times; s=\$?
      if [ \$s = 28 ] && [ -n \"$fill\" ]; then echo r$r.\$k >> $disks/full$i; sleep 0.05
      elif [ \$s != 0 ]; then echo \$s > /tmp/w.rc; exit; fi
      ls -l /mnt/fs1/w$other > /dev/null || { echo 99 > /tmp/w.rc; exit; }
      k=\$((k + 1)); done; echo 0 > /tmp/w.rc' </dev/null >/tmp/w.out 2>&1"
}
# pause_of I T0: the longest time in seconds between two of node I's
# acknowledgements from the last one before the host clock's T0 on.
pause_of() { awk -v t0="$2" '$1 < t0 { p = $1; next } { if (p != "") { d = $1 - p; if (d > m) m = d } p = $1 }
  END { printf "%.1f", m }' "$disks/times$1"; }
# watch_acks: every 50 ms the time of each survivor's new acknowledgement.
watch_acks() {
  local a b n1=-1 n2=-1 c
  while [ ! -e "$disks/watch.stop" ]; do
    c=$(acks "$1"); [ "$c" = "$n1" ] || { n1=$c; date +%s.%N >> "$disks/times$1"; }
    c=$(acks "$2"); [ "$c" = "$n2" ] || { n2=$c; date +%s.%N >> "$disks/times$2"; }
    sleep 0.05
  done
}
# waits_ok I: no thread of node I's daemon waits longer than the failure
# timeouts allow (the group service's 0.8 s, the lease's 35 s and the
# recovery's own steps: 60 s in all); idle workers and timed delays aside.
# A dump that the daemon does not answer is a failure too.
waits_ok() {
  local long
  wait_on "$1" "$bin/karvadm dump waiters > /tmp/waiters.out 2>&1" 30 ||
    fail "node $1 does not answer 'karvadm dump waiters': $(on "$1" 'tail -3 /tmp/waiters.out')"
  long=$(on "$1" "cat /tmp/waiters.out" | grep 'waiting [0-9.]* seconds' |
    grep -v "idle\|delaying for\|waiting for work" |
    awk '{ for (f = 1; f < NF; f++) if ($f == "waiting" && $(f+1) + 0 > 60) print }') || true
  [ -z "$long" ] || fail "node $1 waits too long: $long"
}

# The ordinary user's part of a round on survivors A and B: a process of
# A that holds a record lock on a file of its own and stops itself, and one
# of B that waits for the same lock (lock_hold); after the kill, attempts to
# stop and kill A's daemon and to move fs1's manager, each refused
# (user_tries); at the end of the round the holder goes on and both end
# (lock_end).
lockpy="import fcntl, os, signal, sys
f = open(sys.argv[1], 'a+')
fcntl.lockf(f, fcntl.LOCK_EX)
f.write('locked by %d\\n' % os.getpid()); f.flush()
if sys.argv[2] == 'hold':
    open('/tmp/l.pid', 'w').write('%d\\n' % os.getpid())
    os.kill(os.getpid(), signal.SIGSTOP)"
lock_hold() {
  local a=$1 b=$2 f=/mnt/fs1/w$1/lock$3
  printf '%s\n' "$lockpy" > "$disks/lock.py"; chmod 644 "$disks/lock.py"
  on "$a" "rm -f /tmp/l.rc /tmp/l.pid; setsid -f $as_user sh -c 'python3 $disks/lock.py $f hold; echo \$? > /tmp/l.rc' </dev/null >/tmp/l.out 2>&1"
  wait_on "$a" "[ -s /tmp/l.pid ] && ps -o stat= -p \$(cat /tmp/l.pid) | grep -q T" 30 ||
    fail "node $a: the user's lock holder does not stop holding its lock: $(on "$a" 'cat /tmp/l.out')"
  on "$b" "rm -f /tmp/l.rc; setsid -f $as_user sh -c 'python3 $disks/lock.py $f wait; echo \$? > /tmp/l.rc' </dev/null >/tmp/l.out 2>&1"
}
user_tries() {
  local a=$1 b=$2 pid
  pid=$(on "$a" 'pgrep -P $(cat /tmp/d.pid) karvd')
  for sig in STOP KILL; do
    run "$a" "$as_user kill -$sig $pid"
    [ "$rc" != 0 ] || fail "node $a: the user's kill -$sig of the daemon was not refused"
  done
  run "$a" "$as_user $bin/vrchmgr fs1 $name-n$b"
  [ "$rc" != 0 ] && grep -q "Operation not permitted" <<<"$out" ||
    fail "node $a: the user's vrchmgr was not refused: status $rc: $out"
}
lock_end() {
  local a=$1 b=$2 f=/mnt/fs1/w$1/lock$3
  on "$a" "kill -CONT \$(cat /tmp/l.pid)"
  for i in $a $b; do
    wait_on "$i" "[ -s /tmp/l.rc ]" 60 || fail "node $i: the user's lock process does not end"
    run "$i" "cat /tmp/l.rc"; [ "$out" = 0 ] || fail "node $i: the user's lock process: $(on "$i" 'cat /tmp/l.out')"
  done
  run "$b" "grep -c locked $f"
  [ "$out" = 2 ] || fail "lock file $f: $(on "$b" "cat $f")"
}

# all_running R: every daemon still runs as round R begins (one that ended
# by itself would otherwise show only as the next kill's lost quorum).
all_running() {
  local i
  for i in 1 2 3; do
    on "$i" "[ ! -s /tmp/d.rc ]" ||
      fail "round $1: node $i's daemon ended unasked: $(on "$i" 'cat /tmp/d.rc; tail -20 /tmp/d.err')"
  done
}

# free_round R: round R's files removed, and struck from the lists.
free_round() {
  local j
  run 1 "rm -f /mnt/fs1/w[123]/r$1.*"
  expect 0
  for j in 1 2 3; do
    [ -e "$disks/acked$j" ] || continue
    grep -v "^r$1\\." "$disks/acked$j" > "$disks/acked$j.new" || true
    mv "$disks/acked$j.new" "$disks/acked$j"
  done
}
# readback_all I: node I reads every file that any node acknowledged.
readback_all() {
  local j
  for j in 1 2 3; do
    [ -s "$disks/acked$j" ] || continue
    run "$1" "$helpers readback /mnt/fs1/w$j $disks/acked$j $times"
    [ "$rc" = 0 ] || fail "round $r ($kind): node $1 reads node $j's files: $out"
  done
}

report=""
for r in $(seq 1 "$rounds"); do
  kind=${kinds[$(( (r - 1) % ${#kinds[@]} ))]}
  all_running "$r"
  cc=$(ccmgr_of) || fail "round $r: no cluster manager"
  m=$(manager_of 1) || fail "round $r: no manager of fs1: $out"
  case $kind in
    plain) v=1; while [ "$v" = "$cc" ] || [ "$v" = "$m" ]; do v=$((v + 1)); done ;;
    moved)
      v=1; while [ "$v" = "$cc" ]; do v=$((v + 1)); done
      run 1 "$bin/vrchmgr fs1 $name-n$v"
      expect 0
      m=$(manager_of 1); [ "$m" = "$v" ] || fail "round $r: fs1 not moved to node $v: $m" ;;
    ccmgr) v=$cc ;;
    both)
      v=$cc
      if [ "$m" != "$cc" ]; then
        run 1 "$bin/vrchmgr fs1 $name-n$cc"
        expect 0
        m=$(manager_of 1); [ "$m" = "$cc" ] || fail "round $r: fs1 not moved to node $cc: $m"
      fi ;;
    *) v=$m ;;
  esac
  [[ "$v" =~ ^[123]$ ]] || fail "round $r ($kind): no node to kill (manager '$m', cluster manager '$cc')"
  left=""
  for k in 1 2 3; do [ "$k" = "$v" ] || left+=" $k"; done
  read -r a b <<<"$left"
  ready=$(on "$v" "grep -c 'karvd ready' /tmp/d.out")
  [ -z "$fill" ] || [ "$r" -lt 3 ] || free_round $((r - 2))
  : > "$disks/times$a"; : > "$disks/times$b"
  touch "$disks/acked$a" "$disks/acked$b" "$disks/full$a" "$disks/full$b"
  chmod 666 "$disks/acked$a" "$disks/acked$b" "$disks/full$a" "$disks/full$b"
  [ -z "$uid" ] || lock_hold "$a" "$b" "$r"
  rm -f "$disks/watch.stop"
  watch_acks "$a" "$b" & watcher=$!
  writer "$a" "$r" "$b"; writer "$b" "$r" "$a"
  na=$(acks "$a") nb=$(acks "$b")
  for k in $(seq $((600 + before * 20))); do
    [ "$(acks "$a")" -ge $((na + before)) ] && [ "$(acks "$b")" -ge $((nb + before)) ] && break
    if [ $((k % 40)) = 0 ]; then
      for i in $a $b; do
        on "$i" "[ ! -s /tmp/w.rc ]" || fail "round $r ($kind): node $i's writer ended before the kill: $(on "$i" 'cat /tmp/w.rc /tmp/w.out')"
      done
    fi
    sleep 0.05
  done
  cmd=""
  case $kind in
    restripe) cmd="$bin/vrrestripefs fs1 -b" ;;
    deldisk)
      run "$a" "$bin/vradddisk fs1 -d '$extra:file:512:3:1:1'"
      expect 0
      cmd="$bin/vrdeldisk fs1 -d '$extra'" ;;
  esac
  if [ -n "$cmd" ]; then
    on "$a" "rm -f /tmp/c.rc; setsid -f sh -c '$cmd > /tmp/c.out 2>&1; echo \$? > /tmp/c.rc' </dev/null >/dev/null 2>&1"
    # Killed once the command has begun.
    wait_on "$a" "grep -q . /tmp/c.out || [ -s /tmp/c.rc ]" 30 || true
  fi
  t0=$(date +%s.%N)
  on "$v" 'kill -KILL $(pgrep -P $(cat /tmp/d.pid) karvd)'
  [ -z "$uid" ] || user_tries "$a" "$b"
  # Both survivors go on: ten more files each within a minute.
  na=$(acks "$a") nb=$(acks "$b")
  for i in $a $b; do
    n=$(acks "$i")
    for k in $(seq 1200); do
      [ "$(acks "$i")" -ge $((n + 10)) ] && break
      on "$i" "[ ! -s /tmp/w.rc ]" || fail "round $r ($kind): node $i's writer ended: $(on "$i" 'cat /tmp/w.rc /tmp/w.out') (its directory's owner and mode: $(on "$i" "stat -c '%u %a' /mnt/fs1/w$i"), on node $a: $(on "$a" "stat -c '%u %a' /mnt/fs1/w$i"))"
      [ $k = 600 ] && { waits_ok "$a"; waits_ok "$b"; }
      sleep 0.05
    done
    [ "$(acks "$i")" -ge $((n + 10)) ] || { waits_ok "$i"; fail "round $r ($kind): node $i hangs after node $v's kill"; }
  done
  waits_ok "$a"; waits_ok "$b"
  touch "$disks/watch.stop"; wait $watcher
  pa=$(pause_of "$a" "$t0") pb=$(pause_of "$b" "$t0")
  for i in $a $b; do on "$i" "touch /tmp/w.stop"; done
  for i in $a $b; do
    wait_on "$i" "[ -s /tmp/w.rc ]" 60 || fail "round $r: node $i's writer does not end"
    run "$i" "cat /tmp/w.rc"; [ "$out" = 0 ] || fail "round $r: node $i's writer: $(on "$i" 'cat /tmp/w.out')"
  done
  if [ -n "$cmd" ]; then
    wait_on "$a" "[ -s /tmp/c.rc ]" 120 || fail "round $r ($kind): '$cmd' does not end"
    run "$a" "cat /tmp/c.rc /tmp/c.out"; echo "round $r: $cmd: $(tr '\n' ' ' <<<"$out")" >&2
    crc=$(head -1 <<<"$out")
    lost="The command was running on the file system manager at $("$nodes" addr "$name" "$v"),"
    [ "$crc" = 0 ] || { [ "$crc" = 104 ] && grep -qxF "Lost connection to file system daemon." <<<"$out" &&
      grep -qF "$lost" <<<"$out"; } || fail "round $r ($kind): '$cmd' ends unexplained: $out"
  fi
  [ -z "$uid" ] || lock_end "$a" "$b" "$r"
  # Each survivor reads every file acknowledged so far.
  readback_all "$a"; readback_all "$b"
  # The killed daemon again: ready, and its node's mount served again.
  start "$v"
  wait_on "$v" "[ \$(grep -c 'karvd ready' /tmp/d.out) -gt $ready ]" 90 || fail "round $r: node $v not ready again"
  wait_on "$v" "ls /mnt/fs1/w$a > /dev/null 2>&1" 60 ||
    fail "round $r ($kind): node $v's mount not taken back: $(on "$v" 'grep -i remount /tmp/d.out /tmp/d.err | tail -3')"
  readback_all "$v"
  waits_ok "$v"
  if [ "$kind" = deldisk ]; then
    # The deletion stopped by the kill is finished by hand.
    run "$a" "$bin/vrlsdisk fs1"
    if grep -qF "$extra " <<<"$out"; then run "$a" "$bin/vrdeldisk fs1 -d '$extra'"; expect 0; fi
  fi
  report+=" $kind:node$v:${pa}s/${pb}s"
  echo "round $r ($kind): node $v killed; longest pauses of nodes $a and $b: ${pa} s, ${pb} s;" \
    "files acknowledged $(cat "$disks"/acked? | wc -l), refused for space $(cat "$disks"/full? | wc -l)" >&2
done
for i in 1 2 3; do
  on "$i" "! grep -qi 'assert\|unmounted by the system' /tmp/d.err /tmp/d.out" ||
    fail "node $i's daemon: $(on $i 'grep -i "assert\|unmounted by the system" /tmp/d.err /tmp/d.out | tail -5')"
done
echo "failover rounds: $rounds; kind:victim:longest pause of each survivor:$report" >&2
echo "karvd failover test passed"
