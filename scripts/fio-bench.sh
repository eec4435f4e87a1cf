#!/usr/bin/env bash
# The data path's and the name space's benchmark, on a mounted file system
# and on one or two reference directories in one run: fio's sequential 1 MiB
# write and read, the same read from a shared mapping and with O_DIRECT, 4 KiB
# random write and read (one job and four jobs on one
# file), then loops of create, stat and unlink, `ls -l` of a large directory,
# `find` over a tree and `rm -rf` of one.  Every figure is the median of
# RUNS runs; each row prints the mount's figure, each reference's and the
# ratio mount / reference.
#   usage: fio-bench.sh [-s SIZE] [-t SECONDS] [-r RUNS] [-n FILES] [-l ENTRIES]
#                       [-m REMOVED] [-o ROWS] MOUNT_DIR REFERENCE_DIR [SECOND_REFERENCE_DIR]
# -o runs only the rows whose label matches the extended regular expression
# ROWS (e.g. 'write|randread|stat'; the name-space rows run together; a read
# without a write row before it reads a file that fio lays out).
# The reads read the file that the write jobs before them wrote (never one
# fio lays out just before, which a reference would still hold in its page
# cache).  KARV_BENCH_REFERENCE and KARV_BENCH_REFERENCE2 describe the
# references in the last lines (default: their directories).
set -euo pipefail
size=256m runtime=10 runs=3 nfiles=2000 nls=18000 nrm=10000 only=.
usage() {
  echo "usage: $0 [-s SIZE] [-t SECONDS] [-r RUNS] [-n FILES] [-l ENTRIES] [-m REMOVED] [-o ROWS]" \
       "MOUNT_DIR REFERENCE_DIR [SECOND_REFERENCE_DIR]" >&2
  exit 2
}
while getopts s:t:r:n:l:m:o: o; do
  case $o in
    s) size=$OPTARG ;; t) runtime=$OPTARG ;; r) runs=$OPTARG ;;
    n) nfiles=$OPTARG ;; l) nls=$OPTARG ;; m) nrm=$OPTARG ;; o) only=$OPTARG ;; *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] && [ $# -le 3 ] || usage
dirs=("$@")
for v in "$runs" "$nfiles" "$nls" "$nrm"; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || { echo "$0: counts must be positive numbers" >&2; exit 2; }
done
command -v fio >/dev/null || { echo "$0: fio is not installed" >&2; exit 1; }
command -v python3 >/dev/null || { echo "$0: python3 is not installed" >&2; exit 1; }
for d in "${dirs[@]}"; do
  [ -d "$d" ] && [ -w "$d" ] || { echo "$0: $d is not a writable directory" >&2; exit 1; }
done
tag=fio-bench.$$
cleanup() { for d in "${dirs[@]}"; do rm -rf "$d/$tag" "$d/$tag.tree"; done; }
trap cleanup EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print v[int((NR + 1) / 2)] }'; }

# One fio job on the file FILE: "KiB/s IOPS", summed over its jobs (fio's
# terse output, version 3: read bandwidth field 7 and IOPS 8, write 48 and 49).
# HOW is empty, "mmap" (reads from a shared mapping) or "direct" (O_DIRECT).
fio_job() {
  local file=$1 rw=$2 bs=$3 jobs=$4 how=${5:-} out engine=psync direct=0
  [ "$how" = mmap ] && engine=mmap
  [ "$how" = direct ] && direct=1
  out=$(fio --name=bench --filename="$file" --rw="$rw" --bs="$bs" --size="$size" \
            --runtime="$runtime" --time_based --ioengine=$engine --direct=$direct --end_fsync=1 \
            --numjobs="$jobs" --group_reporting --minimal --terse-version=3 2>/dev/null) ||
    out=""   # a job the directory refuses (a shared mapping, say) has no figure
  case $rw in
    read|randread) echo "$out" | awk -F';' 'NR == 1 { print $7, $8 }' ;;
    *) echo "$out" | awk -F';' 'NR == 1 { print $48, $49 }' ;;
  esac
}

# The loops of the name space, in one process so that only the file system's
# time counts: "create/s stat/s unlink/s" for N files, the seconds of
# `ls -l` over L entries, of `find` over 10 directories of 1000 files and of
# `rm -rf` of R files.
name_loops() {
  python3 - "$1" "$nfiles" "$nls" "$nrm" <<'EOF'
import os, subprocess, sys, time
top, n, nls, nrm = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def timed(f):
    t = time.perf_counter(); f(); return time.perf_counter() - t
def fill(d, count, prefix="f"):
    os.makedirs(d, exist_ok=True)
    for i in range(count):
        os.close(os.open(os.path.join(d, "%s%d" % (prefix, i)), os.O_CREAT | os.O_WRONLY, 0o644))
def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
d = os.path.join(top, "loops")
os.makedirs(d)
names = [os.path.join(d, "f%d" % i) for i in range(n)]
c = timed(lambda: fill(d, n))
s = timed(lambda: [os.stat(p) for p in names])
u = timed(lambda: [os.unlink(p) for p in names])
# One tree at a time: a pass-through holds a descriptor for each inode
# the kernel knows, within the process's limit.
def tree_then_remove(name, make, cmd):
    t = os.path.join(top, name)
    make(t)
    took = timed(lambda: run(cmd(t)))
    subprocess.run(["rm", "-rf", t], check=True)
    return took
l = tree_then_remove("ls", lambda t: fill(t, nls), lambda t: ["ls", "-l", t])
f = tree_then_remove("tree", lambda t: [fill(os.path.join(t, "d%d" % i), 1000) for i in range(10)],
                     lambda t: ["find", t, "-type", "f"])
def fill_rm(t):
    for i in range(nrm // 1000 + 1):
        fill(os.path.join(t, "d%d" % i), min(1000, nrm - i * 1000))
r = tree_then_remove("rm", fill_rm, lambda t: ["rm", "-rf", t])
os.rmdir(d)
print("%.0f %.0f %.0f %.3f %.3f %.3f" % (n / c, n / s, n / u, l, f, r))
EOF
}

# The rows: "label unit" and how each run of it is measured on a directory.
rows=("write 1m, 1 job|KiB/s|fio w write 1m 1 1"
      "read 1m, 1 job|KiB/s|fio r read 1m 1 1"
      "read 1m, 4 jobs|KiB/s|fio r read 1m 4 1"
      "mapped read 1m, 1 job|KiB/s|fio r read 1m 1 1 mmap"
      "O_DIRECT read 1m, 1 job|KiB/s|fio r read 1m 1 1 direct"
      "randwrite 4k, 1 job|IOPS|fio w randwrite 4k 1 2"
      "randread 4k, 1 job|IOPS|fio r randread 4k 1 2"
      "randread 4k, 4 jobs|IOPS|fio r randread 4k 4 2"
      "create, 1 job|ops/s|name 1"
      "stat, 1 job|ops/s|name 2"
      "unlink, 1 job|ops/s|name 3"
      "ls -l|s|name 4"
      "find|s|name 5"
      "rm -rf|s|name 6")
kept=()
for row in "${rows[@]}"; do
  [[ ${row%%|*} =~ $only ]] && kept+=("$row")
done
[ ${#kept[@]} -gt 0 ] || { echo "$0: no row matches '$only'" >&2; exit 2; }
rows=("${kept[@]}")
names=0
for row in "${rows[@]}"; do [[ $row == *"|name "* ]] && names=1; done

# One run of every row on directory index k, into results[row,k] (one
# figure a line, one line a run).  The write jobs come first and leave the
# file that the reads then read.  Each run goes over every directory in turn,
# so that a change of the machine's load falls on the mount and its
# references alike.
declare -A results
measure() {
  local k=$1 d=${dirs[$1]} i spec file loops
  file="$d/$tag"
  mkdir -p "$d/$tag.tree"
  for i in "${!rows[@]}"; do
    IFS='|' read -r _ _ spec <<<"${rows[$i]}"
    set -- $spec
    [ "$1" = fio ] || continue
    read -r bw iops < <(fio_job "$file" "$3" "$4" "$5" "${7:-}")
    results[$i,$k]+="$([ "$6" = 1 ] && echo "$bw" || echo "$iops")"$'\n'
  done
  rm -f "$file"
  [ "$names" = 1 ] || return 0
  rm -rf "$d/$tag.tree/loops" "$d/$tag.tree/ls" "$d/$tag.tree/tree" "$d/$tag.tree/rm"
  loops=$(name_loops "$d/$tag.tree")
  for i in "${!rows[@]}"; do
    IFS='|' read -r _ _ spec <<<"${rows[$i]}"
    set -- $spec
    [ "$1" = name ] || continue
    results[$i,$k]+="$(echo "$loops" | awk -v f="$2" '{ print $f }')"$'\n'
  done
}
for ((r = 0; r < runs; r++)); do
  for k in "${!dirs[@]}"; do
    echo "run $((r + 1)) of $runs: ${dirs[$k]}..." >&2
    measure "$k"
  done
done

ratio() {
  awk -v a="$1" -v b="$2" -v unit="$3" 'BEGIN {
    if (a <= 0 || b <= 0) { print "-"; exit }
    # Seconds are better when fewer: the ratio is then reference / mount.
    printf "%.3f", unit == "s" ? b / a : a / b }'
}
hdr="%-22s %6s %12s %12s %8s"
[ ${#dirs[@]} = 3 ] && hdr+=" %12s %8s"
printf "$hdr\n" row unit mount ref1 ratio1 ${dirs[2]:+ref2 ratio2}
for i in "${!rows[@]}"; do
  IFS='|' read -r label unit _ <<<"${rows[$i]}"
  m=$(printf '%s' "${results[$i,0]}" | median)
  r1=$(printf '%s' "${results[$i,1]}" | median)
  line=$(printf "%-22s %6s %12s %12s %8s" "$label" "$unit" "$m" "$r1" "$(ratio "$m" "$r1" "$unit")")
  if [ ${#dirs[@]} = 3 ]; then
    r2=$(printf '%s' "${results[$i,2]}" | median)
    line+=$(printf " %12s %8s" "$r2" "$(ratio "$m" "$r2" "$unit")")
  fi
  echo "$line"
done
echo "mount: ${dirs[0]}; ratio = mount / reference (for seconds: reference / mount); median of $runs runs"
echo "ref1: ${dirs[1]} (${KARV_BENCH_REFERENCE:-${dirs[1]}})"
[ ${#dirs[@]} = 3 ] && echo "ref2: ${dirs[2]} (${KARV_BENCH_REFERENCE2:-${dirs[2]}})"
true
