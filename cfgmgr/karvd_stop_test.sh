#!/usr/bin/env bash
# One node's daemon, or its host, stopped (SIGSTOP) for SECONDS on three
# nodes with disk leases, while the other two write and fsync new files in
# their own directories.  The stopped node renews no lease: its dead-man
# switch ends it (kept by the host, or by the host's keeper when the host
# is the one stopped), the others expel it, wait the safe-recovery delay
# and go on.  The longest pause of their writers must stay within what the
# lease settings of the configuration allow: the lease and its switch, the
# safe delay, and a few seconds for the group and the takeover.
#   karvd_stop_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [WHAT [SECONDS]]
# (WHAT karvd or karvhost, default karvd; SECONDS default 60; the node
# stopped is KARV_STOP_NODE, default 1, the managers' node).
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
what=${6:-karvd} secs=${7:-60} who=${KARV_STOP_NODE:-1}
extra_cfg=$'pagepool 32M\nusedisklease yes\nleaseduration 5\nmevrolalease 1'
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3 512M
for i in 1 2 3; do mount_ok "$i"; done
for i in 1 2 3; do run 1 "mkdir -p /mnt/fs1/w$i"; expect 0; done
run 1 "sync /mnt/fs1"
expect 0
run "$who" "for i in \$(seq 50); do echo \$i > /mnt/fs1/w$who/f\$i; done"
expect 0

# A setting as the stopped node's configuration file has it.
setting() { on "$who" "awk '\$1 == \"$1\" { print \$2 }' /var/karv/etc/karv.cfg"; }
lease=$(setting leaseduration) mevrola=$(setting mevrolalease)
[ -n "$lease" ] && [ -n "$mevrola" ] || fail "no lease settings in karv.cfg"
# The switch runs out a second after the lease (the keeper gives the host
# two more), the safe delay is the larger of the lease and 10 and the
# storage-network lease; the group's notice and the takeover get 10.
safe=$((lease + 10 > mevrola ? lease + 10 : mevrola))
bound=$((lease + 1 + 2 + safe + 10))
[ "$bound" -lt "$secs" ] || fail "a stop of $secs s shows nothing beside the bound of $bound s"

writers=""
for i in 1 2 3; do [ "$i" = "$who" ] || writers+=" $i"; done
# Each writer logs the time of every fsynced new file until /tmp/stop is there.
for i in $writers; do
  on "$i" "rm -f /tmp/stop /tmp/times; n=0; while [ ! -e /tmp/stop ]; do n=\$((n + 1))
    echo x | dd of=/mnt/fs1/w$i/f\$n conv=fsync status=none && date +%s.%N >> /tmp/times; done" &
done
sleep 3
# The stopped node holds its lease (and has armed its switch) when stopped.
wait_on "$who" "$bin/karvadm dump cfgmgr 2>/dev/null | grep -q '^useDiskLease: goodToGo4IO 1,.*(ok)'" 30 ||
  fail "node $who holds no lease: $(on "$who" "$bin/karvadm dump cfgmgr 2>&1 | grep -A2 useDiskLease")"
case $what in
  karvd) pid=$(dpid "$who") ;;
  karvhost) pid=$(on "$who" 'pgrep --ns $$ --nslist net -x karvhost') ;;
  *) fail "what to stop: karvd or karvhost, not $what" ;;
esac
kill -STOP "$pid"
sleep "$secs"
kill -CONT "$pid" 2>/dev/null || true
sleep 5
for i in $writers; do on "$i" "touch /tmp/stop"; done
wait
longest=0
for i in $writers; do
  g=$(on "$i" "awk 'NR > 1 && \$1 - p > m { m = \$1 - p } { p = \$1 } END { printf \"%.1f\", m }' /tmp/times")
  awk -v g="$g" -v l="$longest" 'BEGIN { exit !(g > l) }' && longest=$g
done
echo "longest pause of the writers ${longest} s with $what of node $who stopped for $secs s (bound $bound s: lease $lease s, safe delay $safe s)"
wait_on "$who" "[ -s /tmp/d.rc ]" 10 || fail "node $who's daemon was not ended by its dead-man switch"
awk -v g="$longest" -v b="$bound" 'BEGIN { exit !(g <= b) }' ||
  fail "the writers paused ${longest} s, over the bound of $bound s"
echo "karvd stop test passed"
