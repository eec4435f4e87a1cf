#!/usr/bin/env bash
# The check's rate: inodes per second of "vrfsck -n" over a file system of
# INODES inodes holding FILES files, run by the manager alone and then
# shared by two nodes (the scan phase alone, from its first line to the
# next phase's); beside them the reference of the same run: the
# inode file's bytes read straight from the disk files (dd to /dev/null).
# Last, a whole run of the manager alone, from its start to its end, beside
# the moment it printed its result: what the command waits for after that.
#   pfsck/fsck_rate_bench.sh [INODES [FILES]]   (as root, after a build;
#                                               default 200000 and 20000)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$src/build}
nodes=$src/platform/nodes/karvnodes host=$build/platform/host/karvhost
karvd=$build/karvd/karvd zupts=$build/platform/groupsvc/zupts
inodes=${1:-200000} files=${2:-20000}
extra_cfg="pagepool 64M"
name=$("$nodes" name fb $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 2G 2 "-N $inodes"
mount_ok 1
mount_ok 2
on 1 "python3 -c '
import os
for i in range($files):
    d = \"/mnt/fs1/d%d\" % (i // 1000)
    if i % 1000 == 0:
        os.mkdir(d)
    with open(\"%s/f%d\" % (d, i), \"w\") as f:
        f.write(\"x\" * (i % 3000))
' && sync /mnt/fs1"
umount_ok 1
umount_ok 2
for t in $(seq 30); do
  run 1 "$bin/vrfsck fs1 -n"
  grep -q "is mounted on" <<<"$out" || break
  sleep 1
done
expect 0 "File system is clean."
total=$(sed -n 's/^ *\([0-9]*\) inodes$/\1/p' <<<"$out")
timed() {   # node command: seconds
  on "$1" "t=\$(date +%s.%N); $2 >/dev/null 2>&1; echo \"\$(date +%s.%N) - \$t\" | bc"
}
# The inode scan alone: from "Checking inodes" to the line after the scan.
scan() {
  on 1 "$bin/vrfsck fs1 -n $1 2>&1 | while IFS= read -r l; do echo \"\$(date +%s.%N) \$l\"; done" |
    awk '/ Checking inodes$/ {a=$1} a && !b && / Checking inode map file$/ {b=$1} END {printf "%.3f\n", b-a}'
}
n1=$("$nodes" addr "$name" 1)
one=$(scan "-N $n1")
two=$(scan "-N all")
# The reference: the inode file's bytes, read once from the disk files.
bytes=$(( total * 512 ))
ref=$(timed 1 "dd if=$disks/d1 of=/dev/null bs=1M count=$(( bytes / 2 / 1048576 + 1 )) iflag=direct;
               dd if=$disks/d2 of=/dev/null bs=1M count=$(( bytes / 2 / 1048576 + 1 )) iflag=direct")
# A whole run: "SECONDS_TO_END SECONDS_TO_RESULT".
whole=$(on 1 "t=\$(date +%s.%N); { $bin/vrfsck fs1 -n -N $n1 2>&1; echo END; } |
  while IFS= read -r l; do echo \"\$(date +%s.%N) \$l\"; done |
  awk -v t=\$t '/ File system is clean[.]\$/ {c=\$1} / END\$/ {e=\$1} END {printf \"%.3f %.3f\\n\", e-t, c-t}'")
rate() { echo "$total / $1" | bc; }
echo "inodes $total, files $files"
echo "vrfsck -n, one node:   $(rate "$one") inodes/s ($one s)"
echo "vrfsck -n, two nodes:  $(rate "$two") inodes/s ($two s)"
echo "reference, dd of the inode file's bytes: $(rate "$ref") inodes/s ($ref s)"
echo "vrfsck -n, one node, whole run: ${whole% *} s; reference, its result printed at: ${whole#* } s"
