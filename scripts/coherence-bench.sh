#!/usr/bin/env bash
# How long a change on one node takes to be seen on the other: starts a
# two-node cluster, mounts fs1 on both, and for each of N rounds has node 1
# create a file, grow it and remove it while node 2 polls for each change
# (stat in a loop); prints the median and the 90th percentile of the time
# from the change's return on node 1 to its sight on node 2, beside the
# same loop between two processes on one tmpfs.  A benchmark, not a test.
#   scripts/coherence-bench.sh [ROUNDS]     (as root)
# KARV_BENCH_CLUSTER names the cluster (default cb and a number);
# KARV_BUILD and KARV_SKIP_BUILD go to scripts/cluster-up.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-50}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [ROUNDS]" >&2; exit 2; }
name=${KARV_BENCH_CLUSTER:-$("$top/platform/nodes/karvnodes" name cb $$)}
nodes=$top/platform/nodes/karvnodes
die() { echo "coherence-bench: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "must run as root"
on() { "$nodes" exec "$name" "$1" bash -c "$2"; }
disks=/srv/karv-$name
finish() {
  for i in 1 2; do on $i "umount /mnt/fs1 2>/dev/null; true" >/dev/null 2>&1 || true; done
  "$top/scripts/cluster-down.sh" "$name" >/dev/null 2>&1 || true
  rm -rf "$disks" "$work"
}
work=$(mktemp -d /tmp/coherence-bench.XXXXXX)
trap finish EXIT
"$top/scripts/cluster-up.sh" --no-fs "$name" 2 >/dev/null
mkdir -p "$disks"
for i in 1 2; do
  on $i "mkdir -p /mnt/fs1 && echo 'fs1 rw,disks=$disks/d1:file;$disks/d2:file /mnt/fs1' \
    > /var/karv/etc/filesystems" || die "node $i: no file system line"
done
on 1 "truncate -s 1G $disks/d1 $disks/d2 && PATH=/usr/ovk/karv/bin:\$PATH vrcrfs fs1 \
  -d '$disks/d1:file:512:1:1:1;$disks/d2:file:512:2:1:1' -L 4M >/dev/null" || die "vrcrfs failed"
for i in 2 1; do on $i "PATH=/usr/ovk/karv/bin:\$PATH karvmount M:fs1" || die "node $i: mount failed"; done

# The changer makes each change when the watcher says it is looking (a
# file of the watcher's, outside the file system), and records when the
# change returned; the watcher records when it saw it.
cat >"$work/changer.py" <<'EOF'
import os, sys, time
d, ctl, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
def wait_ready(step):
    while not os.path.exists("%s/ready.%d" % (ctl, step)):
        time.sleep(0.0005)
    time.sleep(0.002)
out = open(ctl + "/changed", "w")
for r in range(rounds):
    p = "%s/c%d" % (d, r)
    wait_ready(3 * r)
    fd = os.open(p, os.O_CREAT | os.O_WRONLY, 0o644); os.close(fd)
    t1 = time.time()
    wait_ready(3 * r + 1)
    with open(p, "a") as f: f.write("x" * 100)
    t2 = time.time()
    wait_ready(3 * r + 2)
    os.unlink(p)
    t3 = time.time()
    out.write("%.6f %.6f %.6f\n" % (t1, t2, t3)); out.flush()
EOF
cat >"$work/watcher.py" <<'EOF'
import os, sys, time
d, ctl, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
def ready(step):
    open("%s/ready.%d" % (ctl, step), "w").close()
def size(p):
    try: return os.stat(p).st_size
    except FileNotFoundError: return -1
out = open(ctl + "/seen", "w")
for r in range(rounds):
    p = "%s/c%d" % (d, r)
    size(p); ready(3 * r)
    while size(p) < 0: pass
    s1 = time.time(); ready(3 * r + 1)
    while size(p) < 100: pass
    s2 = time.time(); ready(3 * r + 2)
    while size(p) >= 0: pass
    s3 = time.time()
    out.write("%.6f %.6f %.6f\n" % (s1, s2, s3)); out.flush()
EOF
report() {
  python3 - "$1/changed" "$1/seen" "$2" <<'EOF'
import sys
ch = [list(map(float, l.split())) for l in open(sys.argv[1])]
se = [list(map(float, l.split())) for l in open(sys.argv[2])]
for k, what in enumerate(["create", "grow", "remove"]):
    v = sorted(max(0.0, s[k] - c[k]) * 1000 for c, s in zip(ch, se))
    print("%-8s %-28s median %7.3f ms  p90 %7.3f ms  (%d rounds)" %
          (what, sys.argv[3], v[len(v) // 2], v[int(len(v) * 0.9)], len(v)))
EOF
}
run_pair() {   # changer's node, watcher's node, directory, control directory
  local ctl=$4
  mkdir -p "$ctl" "$3"
  on "$2" "python3 '$work/watcher.py' '$3' '$ctl' $rounds" &
  local w=$!
  on "$1" "python3 '$work/changer.py' '$3' '$ctl' $rounds" || die "the changer failed"
  wait $w || die "the watcher failed"
}
on 1 "mkdir -p /mnt/fs1/coh"
run_pair 1 2 /mnt/fs1/coh "$work/karv"
report "$work/karv" "karv, node 1 -> node 2"
ref=$(on 1 "mktemp -d /dev/shm/coherence-bench.XXXXXX")
run_pair 1 1 "$ref" "$work/ref"
report "$work/ref" "tmpfs, one node, 2 processes"
on 1 "rm -rf '$ref'"
