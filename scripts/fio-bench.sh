#!/usr/bin/env bash
# The data path's benchmark: fio's sequential 1 MiB read and write and its
# 4 KiB random read and write, on a mounted file system and on the directory
# that holds its file disks, in one run; prints both figures and their ratio.
#   usage: fio-bench.sh MOUNT_DIR REFERENCE_DIR [SIZE] [RUNTIME_SECONDS]
# KARV_BENCH_REFERENCE describes the reference in the last line (default:
# the directory holding the file disks).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 MOUNT_DIR REFERENCE_DIR [SIZE] [RUNTIME_SECONDS]" >&2
  exit 2
fi
mnt=$1
ref=$2
size=${3:-256m}
runtime=${4:-10}
command -v fio >/dev/null || { echo "$0: fio is not installed" >&2; exit 1; }
for d in "$mnt" "$ref"; do
  [ -d "$d" ] && [ -w "$d" ] || { echo "$0: $d is not a writable directory" >&2; exit 1; }
done

# One job's bandwidth in KiB/s and IOPS, from fio's terse output (version 3:
# read bandwidth field 7 and IOPS 8, write bandwidth 48 and IOPS 49).
run_job() {
  local dir=$1 rw=$2 bs=$3 file="$1/fio-bench.$$"
  local out
  out=$(fio --name=bench --filename="$file" --rw="$rw" --bs="$bs" --size="$size" \
            --runtime="$runtime" --time_based --ioengine=psync --direct=0 --end_fsync=1 \
            --minimal --terse-version=3 2>/dev/null)
  rm -f "$file"
  case $rw in
    read|randread) echo "$out" | awk -F';' '{print $7, $8}' ;;
    *) echo "$out" | awk -F';' '{print $48, $49}' ;;
  esac
}

printf '%-12s %6s %14s %14s %14s %14s %8s\n' job bs "mount KiB/s" "mount IOPS" \
  "ref KiB/s" "ref IOPS" ratio
for job in "write 1m" "read 1m" "randwrite 4k" "randread 4k"; do
  set -- $job
  read -r mbw miops < <(run_job "$mnt" "$1" "$2")
  read -r rbw riops < <(run_job "$ref" "$1" "$2")
  ratio=$(awk -v a="$mbw" -v b="$rbw" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }')
  printf '%-12s %6s %14s %14s %14s %14s %8s\n' "$1" "$2" "$mbw" "$miops" "$rbw" "$riops" "$ratio"
done
echo "reference: $ref (${KARV_BENCH_REFERENCE:-the directory holding the file disks}); ratio = mount / reference"
