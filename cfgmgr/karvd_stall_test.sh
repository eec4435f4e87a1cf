#!/usr/bin/env bash
# Pauses shorter than the failure timeouts, round after round on N nodes
# with fs1 mounted everywhere: each round stops (SIGSTOP) the group
# service, the host and the daemon of one node, or of every node at once,
# for SECONDS, then lets them go on (SIGCONT).  Every node then writes and
# fsyncs a file in its directory; no daemon but the paused one may have
# ended, and a paused one that its peers expelled ends with 116 ("Lost
# quorum"), is started again, becomes ready and serves its mount again.
# With every node paused nobody may end.  The group service's timeout
# (800 ms, heartbeat 100 ms) decides whether a pause of one node expels it.
#   karvd_stall_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [NODES [ROUNDS [SECONDS]]]
# (defaults 3 nodes, 4 rounds, 1.5 s; KARV_STALL_POOL sets the page pool,
# default 32M, e.g. 64M for 8 nodes).
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
n=${6:-3} rounds=${7:-4} secs=${8:-1.5}
extra_cfg="pagepool ${KARV_STALL_POOL:-32M}"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up "$n" 512M
for i in $(seq 1 "$n"); do mount_ok "$i"; done
# Made durable at once: a paused node 1 that its peers expel loses what it
# has not written out.
for i in $(seq 1 "$n"); do run 1 "mkdir -p /mnt/fs1/n$i"; expect 0; done
run 1 "sync /mnt/fs1"
expect 0

# The node's group service, host and daemon (the nodes share the machine's
# process ids): stopped and let go on from here, all nodes' at once.
pids_of() {
  on "$1" "echo \$(pgrep --ns \$\$ --nslist net -x zupts) \$(pgrep --ns \$\$ --nslist net -x karvhost) \
    \$(pgrep --ns \$\$ --nslist net -P \$(cat /tmp/d.pid) karvd)"
}
ended() { on "$1" "[ -s /tmp/d.rc ]"; }
# wrote I R [or-ended]: node I wrote and fsynced a file of round R within a
# minute, or (or-ended) its daemon ended meanwhile.
wrote() {
  local write="echo $2 | dd of=/mnt/fs1/n$1/r$2 conv=fsync status=none 2>/dev/null"
  [ "${3:-}" = or-ended ] && write="{ $write || [ -s /tmp/d.rc ]; }"
  wait_on "$1" "$write" 60
}

expelled=0
for r in $(seq 1 "$rounds"); do
  if [ $((r % 2)) = 0 ]; then who=$(seq 1 "$n") kind=all; else who=$(( (r / 2) % n + 1 )) kind=one; fi
  pids=""
  for i in $who; do pids="$pids $(pids_of "$i")"; done
  kill -STOP $pids
  sleep "$secs"
  kill -CONT $pids
  # The cluster has settled once every node that still runs its daemon
  # writes again; a daemon ended by the pause has ended by then.
  for i in $(seq 1 "$n"); do
    wrote "$i" "$r" or-ended || fail "round $r ($kind): node $i writes no more"
  done
  for i in $(seq 1 "$n"); do
    ended "$i" || continue
    run "$i" "cat /tmp/d.rc"
    [ "$kind" = one ] && [ "$i" = "$who" ] && [ "$out" = 116 ] ||
      fail "round $r ($kind, node(s) $(echo $who)): node $i's daemon ended with $out: $(on "$i" 'tail -5 /tmp/d.out /tmp/d.err')"
    expelled=$((expelled + 1))
    ready=$(on "$i" "grep -c 'karvd ready' /tmp/d.out")
    start "$i"
    wait_on "$i" "[ \$(grep -c 'karvd ready' /tmp/d.out) -gt $ready ]" 90 || fail "round $r: node $i not ready again"
    wrote "$i" "$r" || fail "round $r: node $i's mount not served again"
  done
  echo "round $r: $kind paused $secs s (node(s) $(echo $who)); daemons expelled so far: $expelled" >&2
done
for i in $(seq 1 "$n"); do
  on "$i" "! grep -qi 'assert' /tmp/d.err" || fail "node $i's daemon: $(on "$i" 'grep -i assert -A5 /tmp/d.err | tail -8')"
done
echo "karvd stall test passed ($n nodes, $rounds rounds of $secs s, $expelled paused daemon(s) expelled and started again)"
