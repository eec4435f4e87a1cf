#!/usr/bin/env bash
# The manager's daemon killed with -9 while the other two nodes make, fill,
# rename and remove names in a shared directory and in their own: they go
# on without a hang once another node has taken the file system over, and
# files removed while open, on the killed node and on a survivor, give
# their space back once closed.
#   karvd_takeover_load_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
helpers="python3 $src/fs/cache/mount_shared_helpers.py"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3 512M
for i in 1 2 3; do mount_ok "$i"; done
m=$(manager_of 1) || fail "no manager: $out"
left=""
for k in 1 2 3; do [ "$k" = "$m" ] || left+=" $k"; done
read -r a b <<<"$left"
# used I: the blocks node I's mount counts as used.
used() { on "$1" "stat -f -c '%b %f' /mnt/fs1 | awk '{ print \$1 - \$2 }'"; }
run 1 "mkdir /mnt/fs1/shared /mnt/fs1/d$a /mnt/fs1/d$b"
expect 0
before=$(used "$a")
# A file held open and removed on the manager and on survivor a (64 MiB
# each).
for k in "$m" "$a"; do
  # The holder marks that it has the file open before the file is removed.
  run "$k" "rm -f /tmp/held.ready && head -c 64M /dev/urandom > /mnt/fs1/held$k && sync /mnt/fs1/held$k &&
    setsid -f sh -c 'exec 3</mnt/fs1/held$k; touch /tmp/held.ready; while [ ! -e /tmp/close ]; do sleep 0.1; done' \
      </dev/null >/dev/null 2>&1"
  expect 0
  wait_on "$k" "[ -e /tmp/held.ready ]" 60 || fail "node $k did not open held$k"
  run "$k" "rm /mnt/fs1/held$k && sync /mnt/fs1"
  expect 0
done
for k in $a $b; do
  on "$k" "rm -f /tmp/churn.stop /tmp/churn.progress
    setsid -f sh -c '$helpers churn /mnt/fs1/shared /mnt/fs1/d$k $k /tmp/churn.stop /tmp/churn.progress \
      > /tmp/churn.out 2>&1; echo \$? > /tmp/churn.rc' </dev/null >/dev/null 2>&1"
done
progress() { on "$1" "stat -c %s /tmp/churn.progress 2>/dev/null || echo 0"; }
for k in $a $b; do
  wait_on "$k" "[ \$(stat -c %s /tmp/churn.progress 2>/dev/null || echo 0) -ge 20 ]" 60 ||
    fail "node $k makes no names: $(on "$k" 'cat /tmp/churn.out')"
done
on "$m" "kill -KILL \$(pgrep -P \$(cat /tmp/d.pid) karvd)"
t0=$SECONDS
wait_on "$a" "$bin/vrlsmgr fs1 2>/dev/null | grep -q '^fs1 '" 60 || fail "no new manager"
new=$(manager_of "$a") || fail "no new manager: $out"
[ "$new" != "$m" ] || fail "node $m still manages fs1"
# Each survivor makes 20 more rounds after the takeover.
for k in $a $b; do
  p=$(progress "$k")
  wait_on "$k" "[ \$(stat -c %s /tmp/churn.progress) -ge $((p + 20)) ] || [ -s /tmp/churn.rc ]" 60 ||
    fail "node $k hangs after the takeover: $(on "$k" 'cat /tmp/churn.out')"
  on "$k" "[ ! -s /tmp/churn.rc ]" || fail "node $k's names after the takeover: $(on "$k" 'cat /tmp/churn.out')"
done
echo "survivors going on $((SECONDS - t0)) s after the kill" >&2
for k in $a $b; do on "$k" "touch /tmp/churn.stop"; done
for k in $a $b; do
  wait_on "$k" "[ -s /tmp/churn.rc ]" 60 || fail "node $k's names did not end"
  run "$k" "cat /tmp/churn.rc /tmp/churn.out"
  grep -q '^0$' <<<"$out" || fail "node $k's names: $out"
done
# Every node lists the same names, each once, and reads the kept files.
run "$a" "ls /mnt/fs1/shared /mnt/fs1/d$a /mnt/fs1/d$b | tr '\n' ' '"
want="/mnt/fs1/d$a: k$a  /mnt/fs1/d$b: k$b  /mnt/fs1/shared: k$a k$b "
[ "$out" = "$want" ] || fail "node $a lists: $out"
run "$b" "ls /mnt/fs1/shared /mnt/fs1/d$a /mnt/fs1/d$b | tr '\n' ' '"
[ "$out" = "$want" ] || fail "node $b lists: $out"
for k in $a $b; do
  run "$k" "cat /mnt/fs1/shared/k$a /mnt/fs1/shared/k$b /mnt/fs1/d$a/k$a /mnt/fs1/d$b/k$b > /dev/null"
  expect 0
done
# The survivor's held file goes at its close; the killed node's went in the
# recovery.
on "$a" "touch /tmp/close"
for k in $(seq 60); do
  now=$(used "$a")
  [ "$((now - before))" -lt 50 ] && break
  sleep 1
done
[ "$((now - before))" -lt 50 ] || fail "the removed files' space did not come back: $before -> $now"
for k in $a $b; do
  on "$k" "[ ! -s /tmp/d.rc ] && ! grep -qi 'assert\|unmounted by the system' /tmp/d.err /tmp/d.out" ||
    fail "node $k's daemon: $(on "$k" 'tail -5 /tmp/d.err')"
done
echo "karvd takeover load test passed"
