#!/usr/bin/env bash
# What one 4 KiB random write (or read) costs on each of several FUSE mounts
# of a cluster's node 1, the file system's and its references' side by side
# in one run: fio's IOPS, the FUSE requests the kernel sent per write (by
# opcode), the serving process's CPU time and context switches per write,
# its system calls per answer, and for a karv mount the daemon's mailbox
# handler runs and the lock misses and sleeps of the counted run.  A benchmark's
# companion, not a test: scripts/fio-passthrough.sh runs it on its mounts
# with KARV_BENCH_COUNT=SECONDS.
#   scripts/write-path-count.sh CLUSTER SIZE SECONDS MOUNT:PID [MOUNT:PID..]  (as root)
# PID is the process that serves MOUNT (karvhost, passthrough_ll).  Without
# perf or strace their columns are left out.  KARV_COUNT_RW=randread counts
# reads instead of writes, KARV_COUNT_JOBS sets fio's jobs (default 1).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
nodes=$top/platform/nodes/karvnodes
die() { echo "write-path-count: $*" >&2; exit 1; }
[ $# -ge 4 ] || die "usage: write-path-count.sh CLUSTER SIZE SECONDS MOUNT:PID [MOUNT:PID..]"
name=$1 size=$2 secs=$3
shift 3
rw=${KARV_COUNT_RW:-randwrite} jobs=${KARV_COUNT_JOBS:-1}
case $rw in
  randwrite) op=WRITE word=write iops_field=49 ;;
  randread) op=READ word=read iops_field=8 ;;
  *) die "KARV_COUNT_RW must be randwrite or randread" ;;
esac
[[ $jobs =~ ^[1-9][0-9]*$ ]] || die "KARV_COUNT_JOBS must be a positive number"
[[ $secs =~ ^[0-9]+$ ]] && [ "$secs" -ge 4 ] || die "SECONDS must be a number of at least 4"
[ "$(id -u)" = 0 ] || die "must run as root"
on() { "$nodes" exec "$name" 1 bash -c "$1"; }
have() { command -v "$1" >/dev/null; }
work=$(mktemp -d /tmp/write-path-count.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The counting window lies inside the run; the system calls are counted over
# one second of a second run, since strace slows what it watches.
win=$((secs - 2))

fio_run() {   # MOUNT SECONDS: IOPS of the 4 KiB random transfers to MOUNT/write-path-count
  on "fio --name=count --filename=$1/write-path-count --rw=$rw --bs=4k --size=$size \
      --runtime=$2 --time_based --ioengine=psync --numjobs=$jobs --group_reporting \
      --minimal --terse-version=3 2>/dev/null" |
    awk -F';' -v f=$iops_field 'NR == 1 { print $f }'
}

# "run-ns voluntary forced" summed over the threads of PID.
sched_sum() {
  for t in /proc/$1/task/*; do
    echo "$(cut -d' ' -f1 "$t/schedstat" 2>/dev/null || echo 0)" \
      "$(awk '/^voluntary_ctxt/ { v = $2 } /^nonvoluntary_ctxt/ { n = $2 } END { print v + 0, n + 0 }' "$t/status" 2>/dev/null || echo 0 0)"
  done | awk '{ r += $1; v += $2; n += $3 } END { printf "%.0f %.0f %.0f\n", r, v, n }'
}

# The FUSE requests sent on MOUNT's connection during SECONDS, "OPCODE=COUNT ...".
fuse_requests() {
  local minor
  minor=$(on "mountpoint -d $1" | cut -d: -f2)
  perf record -q -e fuse:fuse_request_send --filter "connection == $minor" -a -o "$work/req.data" \
    -- sleep "$2" >/dev/null 2>&1 || return 0
  perf script -i "$work/req.data" 2>/dev/null |
    sed -n 's/.*(FUSE_\([A-Z_]*\)).*/\1/p' | sort | uniq -c | awk '{ printf "%s=%s ", $2, $1 }'
}

count_mount() {
  local mount=${1%%:*} pid=${1##*:} karv=0 iops s0 s1 reqs="" calls="" daemon=""
  [ -d "/proc/$pid" ] || die "no process $pid serves $mount"
  on "findmnt -n -o FSTYPE $mount" | grep -q '^fuse\.karv$' && karv=1
  fio_run "$mount" 1 >/dev/null   # lays the file out
  [ $karv = 0 ] || on "karvadm resetstats >/dev/null"
  fio_run "$mount" "$secs" >"$work/iops" &
  sleep 1
  s0=$(sched_sum "$pid")
  if have perf && [[ $(perf list 'fuse:*' 2>/dev/null) == *fuse:fuse_request_send* ]]; then
    reqs=$(fuse_requests "$mount" "$win")
  else
    sleep "$win"
  fi
  s1=$(sched_sum "$pid")
  wait
  iops=$(cat "$work/iops")
  if [ $karv = 1 ]; then
    daemon=$(on "karvadm dump mb; karvadm dump lstat" 2>/dev/null | awk '
      /handler invocations/ { h = 1; next }
      h && /^ *[0-9]+ +type/ { n = $1; $1 = $2 = $3 = ""; sub(/^ +/, ""); hs = hs n " " $0 "; "; next }
      /^ +[0-9]+ +[0-9]+ +[0-9]+ [A-Za-z]/ && ($2 + $3) > 0 { w = w $4 " " $2 "/" $3 "; " }
      END { printf "mailbox handlers: %s\n    LkObj misses/sleeps: %s\n", hs == "" ? "none" : hs, w == "" ? "none" : w }')
  fi
  if have strace; then
    fio_run "$mount" 3 >/dev/null &
    sleep 1
    timeout -s INT 1 strace -c -f -p "$pid" -o "$work/strace" >/dev/null 2>&1 || true
    wait
    calls=$(awk '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" { c[$NF] = $4 }
                 END { n = c["writev"] + 0; if (n == 0) exit
                       for (k in c) if (c[k] / n >= 0.005) printf "%s=%.2f ", k, c[k] / n }' "$work/strace")
  fi
  on "rm -f $mount/write-path-count"
  awk -v m="$mount" -v i="$iops" -v w="$win" -v a="$s0" -v b="$s1" -v r="$reqs" -v c="$calls" \
      -v op="$op" -v word="$word" 'BEGIN {
    # The transfers of the window: as the kernel counted them, where perf did.
    split(a, x); split(b, y); n = i * w
    k = split(r, q, " ")
    for (j = 1; j <= k; j++) if (index(q[j], op "=") == 1) n = substr(q[j], length(op) + 2) + 0
    if (n <= 0) { printf "%s: no %ss\n", m, word; exit }
    printf "%s: %d IOPS; per %s: server %.1f us CPU, %.2f voluntary and %.2f forced switches\n",
      m, i, word, (y[1] - x[1]) / n / 1000, (y[2] - x[2]) / n, (y[3] - x[3]) / n
    if (r != "") {
      printf "    FUSE requests per %s:", word
      for (j = 1; j <= k; j++) { split(q[j], p, "="); printf " %s %.3f", p[1], p[2] / n }
      printf "\n"
    }
    if (c != "") printf "    server system calls per answer (1 s under strace): %s\n", c }'
  [ -z "$daemon" ] || echo "    $daemon"
}

echo "per $word of fio $rw 4k psync, $jobs job(s), on a $size file, ${win} s counted of a $secs s run; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for m in "$@"; do
  count_mount "$m"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
