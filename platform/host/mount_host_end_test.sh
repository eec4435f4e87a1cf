#!/usr/bin/env bash
# The hosts of two nodes end (SIGTERM) while an ordinary user's processes
# on both write shared mappings of the same files back, sync them and open
# them again and again, so that page invalidations (the other node's
# writes take this node's tokens) and writebacks are under way: every
# process on the mounts ends (an error is a fair answer), none stays asleep
# in the kernel, the hosts themselves are gone (each ending its running
# daemon first), the mount points are free and no host ends by a failure.
# Then the same with the hosts ending after their daemons stopped, and
# while they stop.  Last the hosts are killed (SIGKILL) under the load,
# their own notices and writebacks on their mounts under way: each host's
# keeper ends the mounts' connections, so that the hosts end and are
# reaped, the keepers end and the mount points are freed.  At the end the
# nodes themselves are taken down under the load, every process of theirs
# killed at once: no process is left asleep on the mounts, nor a request
# waiting on their connections.
#   mount_host_end_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
name=$("$nodes" name he $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2
node_net=$(on 1 'readlink /proc/self/ns/net')
user="setpriv --reuid=3001 --regid=3001 --clear-groups"

# Each load process runs until the mount fails it.  A writer dirties the
# pages of its mapping and syncs them; an opener opens and reads the file
# (each open drops the kernel's pages of it, waiting on their writeback).
load='import mmap, os, sys
kind, path = sys.argv[1], sys.argv[2]
size = 1 << 20
try:
    if kind == "w":
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
        os.ftruncate(fd, size)
        m = mmap.mmap(fd, size, mmap.MAP_SHARED)
        i = 0
        while True:
            for off in range(0, size, 4096):
                m[off] = i & 0xff
            m.flush()
            i += 1
    else:
        while True:
            fd = os.open(path, os.O_RDONLY)
            os.read(fd, 8192)
            os.close(fd)
except (OSError, ValueError) as e:
    print(kind, e, file=sys.stderr)'
on 1 "cat > /tmp/load.py" <<<"$load"
on 2 "cat > /tmp/load.py" <<<"$load"
node2_net=$(on 2 'readlink /proc/self/ns/net')

# Our processes of the nodes, by pid and start time: karvhost, its
# karvhost-keeper, and the load's python3.
node_pids() {
  local p
  for p in $(pgrep -x "$1" || true); do
    n=$(readlink /proc/$p/ns/net 2>/dev/null) || continue
    [ "$n" = "$node_net" ] || [ "$n" = "$node2_net" ] && echo "$p:$(started "$p")"
  done
  true
}
started() { awk '{ print $22 }' /proc/$1/stat 2>/dev/null; }
# Pids of the list still there (a zombie counts; a pid given again to
# another process does not), and of those asleep in D.
living() {
  local e
  for e in "$@"; do [ "$(started "${e%%:*}")" = "${e##*:}" ] && echo "${e%%:*}"; done
  true
}
asleep() {
  local p
  for p in "$@"; do grep -l '^State:.*D' /proc/$p/task/*/status 2>/dev/null | head -1; done; true
}

# The threads of node I that stay, and the daemon's dump, kept for the
# failure's report.
keep_stall() {
  local kept
  kept=$(kept_logs)
  mkdir -p "$kept/n$1" && stall_report "$1" "$kept/n$1/stall.txt"
  echo "threads and dump of node $1 in $kept/n$1/stall.txt"
}

# fusectl ID COMMAND: COMMAND on FUSE connection ID, if it exists, through
# a control file system of our own (the machine's may not be mounted here),
# with d its folder.
fusectl() {
  unshare -m --propagation private sh -c 'd=/sys/fs/fuse/connections
mountpoint -q $d || mount -t fusectl fusectl $d || exit 1
[ ! -d "$d/$1" ] || eval "$2"' _ "$1" "$2"
}
# The waiting requests of connection ID made before the time SINCE (in
# seconds; once ours ends, its id may name another test's connection):
# none once it is gone.
waiting() { fusectl "$1" '[ "$(stat -c %Z "$d/$1")" -ge '"$2"' ] || cat "$d/$1/waiting"'; }
# The abort of connection ID, made before SINCE if given.
abort_connection() {
  fusectl "$1" '[ "$(stat -c %Z "$d/$1")" -ge '"${2:-9999999999}"' ] || echo 1 > "$d/$1/abort"' 2>/dev/null || true
}
# The connections of the nodes' karv mounts.
connections() {
  local k
  for k in 1 2; do
    on $k 'awk "{ for (f = 7; \$f != \"-\"; f++); if (\$(f + 1) ~ /^fuse/) print \$3 }" /proc/self/mountinfo'
  done | sed 's/.*://'
}

# start_load ROUND: both nodes mounted, and on each a writer and three
# openers of each of two files running as an ordinary user; hosts,
# keepers and loaders are the nodes' processes of each kind.
start_load() {
  local round=$1 k j
  mount_ok 1
  mount_ok 2
  run 1 "mkdir -p /mnt/fs1/r$round && chmod 777 /mnt/fs1/r$round"
  expect 0
  for k in 1 2; do
    on 1 "setsid -f $user /usr/bin/python3 /tmp/load.py w /mnt/fs1/r$round/f$k >>/tmp/load.log 2>&1"
    on 2 "setsid -f $user /usr/bin/python3 /tmp/load.py w /mnt/fs1/r$round/f$k >>/tmp/load.log 2>&1"
    for j in 1 2 3; do
      on 2 "setsid -f $user /usr/bin/python3 /tmp/load.py o /mnt/fs1/r$round/f$k >>/tmp/load.log 2>&1"
      on 1 "setsid -f $user /usr/bin/python3 /tmp/load.py o /mnt/fs1/r$round/f$k >>/tmp/load.log 2>&1"
    done
  done
  wait_on 1 "[ \$(stat -c %s /mnt/fs1/r$round/f2 2>/dev/null || echo 0) -gt 0 ]" ||
    fail "round $round: the writers made nothing: $(on 1 'cat /tmp/load.log')"
  sleep 1   # the load runs a while (what it waits for is not a state)
  hosts=$(node_pids karvhost)
  keepers=$(node_pids karvhost-keeper)
  loaders=$(node_pids python3)
  [ -n "$hosts" ] && [ -n "$keepers" ] && [ -n "$loaders" ] ||
    fail "round $round: host '$hosts', keeper '$keepers', load '$loaders'"
}

# end_host_under_load ROUND DAEMONS [SIGNAL]: the daemons are left running
# (run), stopped and ended before the hosts get their signal (stopped), or
# stopping when they get it (stopping); the hosts get SIGNAL (TERM).
end_host_under_load() {
  local round=$1 daemons=$2 signal=${3:-TERM} k pid left
  start_load "$round"
  # d.pid is the daemon's wrapper, which writes d.rc once the daemon ends.
  # A daemon may end by itself once the other has gone (its quorum with
  # it): one that the signal no longer finds has ended or is ending.
  if [ "$daemons" != run ]; then
    for k in 1 2; do
      pid=$(dpid $k) || wait_on $k "[ -s /tmp/d.rc ]" 60 || fail "round $round: no daemon on node $k"
      [ -z "$pid" ] || on $k "kill -TERM $pid 2>/dev/null" ||
        wait_on $k "[ -s /tmp/d.rc ]" 60 || fail "round $round: the daemon $pid of node $k stays"
    done
  fi
  if [ "$daemons" = stopped ]; then
    for k in 1 2; do
      wait_on $k "[ -s /tmp/d.rc ]" 60 ||
        fail "round $round: the daemon of node $k stays; $(keep_stall $k)"
    done
  fi
  for k in $hosts; do kill -$signal "${k%%:*}"; done
  for k in $(seq 600); do
    left=$(living $hosts $keepers $loaders)
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    local stuck
    stuck=$(asleep $left)
    for p in $left; do echo "== $p $(cat /proc/$p/comm)"; cat /proc/$p/task/*/stack 2>/dev/null | sort | uniq -c | sort -rn | head -8; done >&2
    # Ends what this round left, so the cleanup can take the node down: a
    # host that sleeps in a request of its own mount ends only with the
    # mount's connection.
    kill -KILL $left 2>/dev/null || true
    for k in $(connections); do abort_connection "$k"; done
    fail "round $round: processes left after the host's end: $left (asleep: $stuck)"
  fi
  for k in 1 2; do
    on $k "! grep -q ' /mnt/fs1 ' /proc/mounts || umount /mnt/fs1" ||
      fail "round $round: the mount point of node $k stays: $(on $k 'grep /mnt/fs1 /proc/mounts')"
    # A host that ends must end cleanly, not by an assertion of the module.
    on $k "! grep -E 'logAssertFailed|\*\*\* Assert|panic' /tmp/host.log" >&2 ||
      fail "round $round: the host of node $k ended by a failure"
  done
  # A daemon learns of its host's death from its connections; nor may the
  # daemon that its host's end ends fail an assertion in its end.
  for k in 1 2; do
    wait_on $k "[ -s /tmp/d.rc ]" 60 || fail "round $round: the daemon of node $k stays after its host's end"
    on $k "! grep -E '\*\*\* Assert' /tmp/d.out /tmp/d.err" >&2 ||
      fail "round $round: the daemon of node $k ended by a failed assertion"
  done
}

# restart: the hosts and the daemons again, once the daemons have ended.
restart() {
  local k
  for k in 1 2; do
    wait_on $k "[ -s /tmp/d.rc ]" 60 || fail "node $k: the daemon stays after its host's end"
    on $k "setsid -f $host --device /dev/qd0 >/tmp/host.log 2>&1
for k in \$(seq 300); do grep -q 'module karv loaded' /tmp/host.log && exit 0; sleep 0.1; done; exit 1" ||
      fail "node $k: the host did not come up again"
    on $k ": > /tmp/d.out"
  done
  start_in_order 2
}

# A thread of the hosts listed waits in a page drop of its own mount.
in_notice() {
  local e
  for e in "$@"; do
    grep -qs fuse_reverse_inval_inode /proc/${e%%:*}/task/*/stack && return 0
  done
  return 1
}

# end_nodes_under_load ROUND: the nodes go down (karvnodes down) under the
# load: every process of the nodes ends, no process and no request of their
# mounts' connections is left waiting.
end_nodes_under_load() {
  local round=$1 ids k left=""
  start_load "$round"
  ids=$(connections)
  [ -n "$ids" ] || fail "round $round: no connection of the mounts"
  # The nodes go down while a host's page drop waits on its own mount, if
  # the load makes one within a while: such a host cannot end by itself.
  for k in $(seq 300); do
    in_notice $hosts && break
    sleep 0.1
  done
  local since
  since=$(date +%s)
  "$nodes" down "$name"
  for k in $(seq 600); do
    left=$(living $hosts $keepers $loaders)
    [ -z "$left" ] && break
    sleep 0.1
  done
  local busy="" w
  for k in $ids; do
    w=$(waiting "$k" "$since")
    [ "${w:-0}" = 0 ] || busy="$busy $k:$w"
  done
  if [ -n "$left" ] || [ -n "$busy" ]; then
    local stuck
    stuck=$(asleep $left)
    for p in $left; do echo "== $p $(cat /proc/$p/comm)"; cat /proc/$p/task/*/stack 2>/dev/null | sort | uniq -c | sort -rn | head -8; done >&2
    for k in $ids; do abort_connection "$k" "$since"; done
    fail "round $round: left after the nodes went down: processes" $left "(asleep:" $stuck")," \
      "connections with waiting requests:$busy"
  fi
}

end_host_under_load 1 run
restart
end_host_under_load 2 stopped
restart
end_host_under_load 3 stopping
restart
end_host_under_load 4 run KILL
restart
end_nodes_under_load 5
echo "ok"
