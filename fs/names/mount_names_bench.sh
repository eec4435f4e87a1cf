#!/usr/bin/env bash
# Names per second in one directory: node 1 alone makes COUNT files in a
# directory (the reference), then NODES nodes at once make COUNT files each
# in one shared directory; prints names per second per node and in total
# beside the reference of the same run, and what one create cost node 2 (a
# node that did not make the directory) in messages, tokens, log writes and
# directory block writes and reads.
#   fs/names/mount_names_bench.sh [COUNT [NODES]]
#   (as root, after a build; defaults 2000 and 3)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${KARV_BUILD:-$src/build}
nodes=$src/platform/nodes/karvnodes host=$build/platform/host/karvhost
karvd=$build/karvd/karvd zupts=$build/platform/groupsvc/zupts
count=${1:-2000}
nodes_n=${2:-3}
extra_cfg="pagepool 16M"
name=${KARV_BENCH_CLUSTER:-$("$nodes" name nb $$)}
. "$src/cfgmgr/karvd_mount_lib.sh"
# Room for every name of the run (the default inode limit is lower).
mount_cluster_up "$nodes_n" 1G 2 "-N $(( (nodes_n + 1) * count + 4096 ))"
for i in $(seq "$nodes_n" -1 1); do mount_ok "$i"; done
make_names() {   # node dir tag: seconds (with fractions) for COUNT creates
  on "$1" "python3 -c '
import os, sys, time
d, tag, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
t = time.time()
for i in range(n):
    os.close(os.open(os.path.join(d, \"%s.%d\" % (tag, i)), os.O_CREAT | os.O_WRONLY, 0o644))
print(\"%.3f\" % (time.time() - t))' $2 $3 $count"
}
run 1 "mkdir /mnt/fs1/alone /mnt/fs1/shared"
expect 0
alone=$(make_names 1 /mnt/fs1/alone a)
# Node 2's counters: messages sent; token acquires, tells to the server
# and revokes it got; log writes; blocks the range revoke worker wrote;
# metadata (directory block) reads, and those of the create itself.
counters() {
  on 2 "$bin/karvadm dump domain; $bin/karvadm dump iocounters; $bin/karvadm dump vrcomm" |
    python3 -c '
import re, sys
t = sys.stdin.read()
def thread(name, kind):
    m = re.search(r"\n  %s: .*\n((?:\s+\d+ [a-z].*\n)*)" % re.escape(name), t)
    return sum(int(n) for n, k in re.findall(r"(\d+) (.*)", m.group(1)) if k == kind) if m else 0
m = re.search(r"Stats: acquires (\d+) revokes (\d+) nTellServers (\d+)", t)
acq, rev, tell = map(int, m.groups()) if m else (0, 0, 0)
m = re.search(r"\n  log data: (?:\d+ reads )?(\d+) writes", t)
print(sum(int(n) for n in re.findall(r"connected\s+\d+\s+\d+\s+(\d+)", t)), acq, tell, rev,
      int(m.group(1)) if m else 0, thread("Range revoke worker", "write metadata"),
      thread("Create handler", "read metadata") + thread("Dir block read fetch handler", "read metadata"),
      thread("Create handler", "read metadata"))'
}
[ "$nodes_n" -ge 2 ] && before=$(counters)
pids=()
for i in $(seq "$nodes_n"); do make_names "$i" /mnt/fs1/shared n$i > "$disks/t$i" & pids+=($!); done
for p in "${pids[@]}"; do wait "$p"; done
ref=$(python3 -c "print('%.0f' % ($count / $alone))")
echo "one node alone: $ref names/s ($count names in $alone s)"
slowest=0
for i in $(seq "$nodes_n"); do
  t=$(cat "$disks/t$i")
  slowest=$(python3 -c "print(max($slowest, $t))")
  echo "node $i of $nodes_n in one directory: $(python3 -c "print('%.0f' % ($count / $t))") names/s ($count in $t s), reference $ref names/s"
done
# In total: every node's names over the time the last node took.
total=$(python3 -c "print('%.0f' % ($nodes_n * $count / $slowest))")
echo "$nodes_n nodes in one directory: $total names/s in total, $(python3 -c "print('%.2f' % ($total / $ref))") of one node alone ($ref names/s); load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$nodes_n" -ge 2 ]; then
  python3 -c '
import sys
names = ["messages", "token acquires", "tells", "revokes received", "log writes",
         "blocks written by the revoke worker", "directory block reads", "of them by the create"]
b, a, n = sys.argv[1].split(), sys.argv[2].split(), int(sys.argv[3])
print("node 2 per create: " + ", ".join("%s %.2f" % (k, (int(y) - int(x)) / n) for k, x, y in zip(names, b, a)))' \
    "$before" "$(counters)" "$count"
fi
run 1 "ls /mnt/fs1/shared | wc -l"
[ "$out" = $(( nodes_n * count )) ] || fail "the shared directory holds $out names, not $(( nodes_n * count ))"
