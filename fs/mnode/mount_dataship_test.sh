#!/usr/bin/env bash
# Data shipping on three nodes with fs1 mounted everywhere.  The random-I/O
# check runs on node 1 with its files shipped to agents on nodes 2 and 3,
# and plainly beside it; the other nodes then read the bytes each run left.
# Three writers on three nodes ship one file together, each its own part,
# and every node reads it whole afterwards; three agents writing in turns
# share one byte-range token; a writer's chunks of its own partitions stay
# on its node.  A shipped sequential read has
# the agents read ahead.  Bad starts are refused: a map
# naming a node outside the cluster, a file opened for direct I/O.  Last,
# an agent's daemon is killed in the middle of an episode: the episode
# ends, the client's open is stale for shipping, and the survivors read
# the file directly with every write that was answered.
#   mount_dataship_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR RANDIO_CHECK KARVDS [OPS]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
randio=$(realpath "$6") karvds=$(realpath "$7")
ops=${8:-2000}
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3
for i in 1 2 3; do mount_ok "$i"; done
B=262144

# The check with and without shipping, each against its model.
run 1 "mkdir /mnt/fs1/plain /mnt/fs1/ship && $randio run /mnt/fs1/plain /tmp/m-plain 5 $ops 3 &&
  $randio run /mnt/fs1/ship /tmp/m-ship 5 $ops 3 ship=$B:2,3"
expect 0
[ "$(grep -c 'operations matched the model$' <<<"$out")" = 2 ] || fail "random I/O: $out"
# The models go to this test's own directory, which every node sees: a
# test beside it in the same build tree writes models of its own.
run 1 "cp -r /tmp/m-plain /tmp/m-ship $disks"
for i in 2 3; do
  run "$i" "$randio check /mnt/fs1/plain $disks/m-plain && $randio check /mnt/fs1/ship $disks/m-ship"
  expect 0
  [ "$(grep -c 'files match the saved model$' <<<"$out")" = 2 ] || fail "node $i: $out"
done

# Three writers, one per node, in one episode of three instances: each
# writes its MB through the shipped open while the others do.
head -c $((3 << 20)) /dev/urandom > "$disks/three"
for i in 1 2 3; do
  on "$i" "$karvds /mnt/fs1/three 3 -- 'dd if=$disks/three bs=65536 skip=$(( (i - 1) * 16 )) \
    seek=$(( (i - 1) * 16 )) count=16 status=none >&3' > /tmp/three.out 2>&1; echo \$? >> /tmp/three.out" &
done
wait
for i in 1 2 3; do
  run "$i" "cat /tmp/three.out; cmp $disks/three /mnt/fs1/three && echo same"
  expect 0
  [ "$(grep -c 'rc=0' <<<"$out")" = 2 ] && grep -q '^0$' <<<"$out" && grep -q same <<<"$out" ||
    fail "node $i, three writers: $out"
done

# Three agents writing a file of 12 MB in turns of 64 KB, so that every
# block holds the writes of all three: the agents share the whole file's
# byte-range token (their sx locks are compatible), so each node fetches
# it a few times (its opens, its agent's first request, the episode's end),
# far fewer than the file's 48 blocks, where a token taken per block costs
# a fetch a block at least; every node reads the file back.  The token
# server's count of all its requests is no measure: the opens and the
# file's other tokens add some forty to it, more or fewer with the timing.
token_fetches() {
  local i n=0
  for i in 1 2 3; do
    n=$((n + $(on "$i" "$bin/karvadm dump brt" | sed -n 's/^ *nTokenFetches //p')))
  done
  echo "$n"
}
head -c $((12 << 20)) /dev/urandom > "$disks/turns"
cat > "$disks/turns.py" <<'PY'
import os, sys
node = int(sys.argv[2])
with open(sys.argv[1], 'rb') as f:
    for k in range(64):
        rec = 3 * k + node - 1
        f.seek(rec << 16)
        os.pwrite(3, f.read(1 << 16), rec << 16)
PY
run 1 "touch /mnt/fs1/turns"
expect 0
before=$(token_fetches)
for i in 1 2 3; do
  on "$i" "$karvds /mnt/fs1/turns 3 -- 'python3 $disks/turns.py $disks/turns $i' > /tmp/turns.out 2>&1
    echo \$? >> /tmp/turns.out" &
done
wait
fetches=$(( $(token_fetches) - before )) blocks=$(( (12 << 20) / B ))
[ "$fetches" -lt $(( blocks / 4 )) ] || fail "three agents fetched the byte-range token $fetches times for $blocks blocks"
for i in 1 2 3; do
  run "$i" "cat /tmp/turns.out; cmp $disks/turns /mnt/fs1/turns && echo same"
  expect 0
  grep -q '^0$' <<<"$out" && grep -q same <<<"$out" || fail "node $i, writers in turns: $out"
done

# A shipped sequential read: the agents read ahead the blocks the reader
# names (their prefetch workers read data), and the bytes are the file's.
prefetched() {
  local n
  n=$(on "$1" "$bin/karvadm dump iocounters" | sed -n 's/^ *Prefetch worker: \([0-9]*\) reads.*/\1/p')
  echo "${n:-0}"
}
head -c $((6 << 20)) /dev/urandom > "$disks/seq"
run 1 "cp $disks/seq /mnt/fs1/seq && sync"
expect 0
p2=$(prefetched 2) p3=$(prefetched 3)
run 1 "$karvds /mnt/fs1/seq 1 $B 2 3 -- 'md5sum <&3'"
expect 0
grep -q "^$(md5sum < "$disks/seq" | cut -d' ' -f1)  -$" <<<"$out" || fail "shipped read: $out"
[ $(( $(prefetched 2) + $(prefetched 3) )) -gt $(( p2 + p3 )) ] ||
  fail "no agent read ahead: $(on 2 "$bin/karvadm dump iocounters" | head -20)"

# A file whose map names only the writer's own node: its chunks go
# through that node's cache, none through the daemon's transfer request
# (47), their whole-file lock comes from the byte-range token the node
# holds, not from a token request (38) each, and another node reads the
# bytes.
handled() { on 1 "$bin/karvadm dump mb" | awk -v t="$1" '$3 == t {n = $1} END {print n + 0}'; }
head -c $((2 << 20)) /dev/urandom > "$disks/own"
x0=$(handled 47) t0=$(handled 38)
run 1 "$karvds /mnt/fs1/own 1 $B 1 -- 'dd if=$disks/own bs=65536 status=none >&3'"
expect 0
[ "$(handled 47)" = "$x0" ] || fail "the writer's own chunks went through request 47: $x0 -> $(handled 47)"
[ $(( $(handled 38) - t0 )) -lt 8 ] ||
  fail "32 chunks of the writer's own made $(( $(handled 38) - t0 )) byte-range token requests"
run 2 "cmp $disks/own /mnt/fs1/own && echo same"
expect 0 same

# Bad starts.
run 1 "$karvds /mnt/fs1/bad 1 $B 2 9 -- true"
[ "$rc" = 3 ] && grep -q 'start rc=-1 errno=EINVAL' <<<"$out" || fail "a node outside the cluster: $out"
run 1 "$karvds -d /mnt/fs1/bad 1 -- true"
[ "$rc" = 3 ] && grep -q 'start rc=-1 errno=EINVAL' <<<"$out" || fail "a direct open: $out"
run 1 "$karvds /mnt/fs1/bad 1 $((B / 2)) 2 -- true"
[ "$rc" = 3 ] && grep -q 'errno=EINVAL' <<<"$out" || fail "a partition of half a block: $out"
# A reader may not start an episode: it would keep the file's writers out.
run 1 "chmod 644 /mnt/fs1/bad && su nobody -s /bin/bash -c '$karvds -r /mnt/fs1/bad 1 -- true'"
[ "$rc" = 3 ] && grep -q 'start rc=-1 errno=EACCES' <<<"$out" || fail "a read-only start: $out"

# A shipping program killed without its stop: its close stops its part of
# the episode, and another node's writer gets in at once.
run 1 "echo one > /mnt/fs1/gone && setsid bash -c 'echo \$\$ > /tmp/gone.pid
  exec $karvds /mnt/fs1/gone 1 $B 2 3 -- \"sleep 60\"' > /tmp/gone.out 2>&1 < /dev/null &
  for k in \$(seq 100); do grep -q 'start rc=0' /tmp/gone.out && break; sleep 0.2; done
  kill -KILL -- -\$(cat /tmp/gone.pid) && cat /tmp/gone.out"
expect 0 "karvds: start rc=0 errno=0"
run 2 "timeout 20 bash -c 'echo two >> /mnt/fs1/gone' && cat /mnt/fs1/gone"
expect 0 two

# An agent's daemon killed in the middle of an episode.
head -c $((2 << 20)) /dev/urandom > "$disks/kill"
cat > "$disks/writes.py" <<'PY'
import os
ok = 0
try:
    for _ in range(8):
        os.write(3, bytes(65536))
        ok += 1
except OSError as e:
    print('write-refused', e.errno)
print('written', ok)
PY
run 1 "cp $disks/kill /mnt/fs1/kill && sync"
expect 0
on 1 "$karvds /mnt/fs1/kill 1 $B 2 3 -- 'dd if=/dev/zero bs=65536 count=1 conv=notrunc status=none >&3;
  touch /tmp/shipping; while [ -e /tmp/shipping ]; do sleep 0.2; done;
  python3 $disks/writes.py' > /tmp/kill.out 2>&1 &"
wait_on 1 "[ -e /tmp/shipping ]" 30 || fail "the episode did not begin: $(on 1 'cat /tmp/kill.out')"
on 3 'kill -KILL $(pgrep -P $(cat /tmp/d.pid) karvd)'
wait_on 1 "grep -q 'Recovered 1 nodes.' /tmp/d.out" 90 || fail "node 3 was not recovered"
on 1 "rm -f /tmp/shipping"
wait_on 1 "grep -q 'stop rc' /tmp/kill.out" 60 || fail "the client did not end: $(on 1 'cat /tmp/kill.out')"
run 1 "cat /tmp/kill.out"
# The episode's first write went to agent 2 (block 0).  After the loss a
# write is answered by agent 2 while the episode lasts, refused (stale) for
# the lost agent's block, or taken directly once the episode has ended:
# both survivors read exactly the writes that were answered.
written=$(sed -n 's/^written //p' <<<"$out")
python3 - "$disks/kill" "$disks/kill.want" "$written" <<'PY'
import sys
b = bytearray(open(sys.argv[1], 'rb').read())
n = 65536 * (1 + int(sys.argv[3]))
b[0:n] = bytes(n)
open(sys.argv[2], 'wb').write(b)
PY
for i in 1 2; do
  run "$i" "cmp $disks/kill.want /mnt/fs1/kill && echo intact"
  expect 0 intact
done
echo "mount_dataship_test: passed"
