#!/usr/bin/env bash
# A node expelled twice on three nodes: node 3's group service stopped long
# enough to expel it, its daemon started again, then, while node 1 removes
# the files node 3 made (whose tokens node 3 holds), expelled once more.
# Node 1 recovers both failures ("Recovered 1 nodes." each time) and its
# removal ends; node 3 serves its mount again afterwards.
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
extra_cfg="pagepool 32M"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3 512M
for i in 1 2 3; do mount_ok "$i"; done
run 1 "mkdir -p /mnt/fs1/n3 && sync /mnt/fs1"
expect 0

zupts_of() { on "$1" 'pgrep --ns $$ --nslist net -x zupts'; }
recovered() { on 1 "grep -c 'Recovered 1 nodes.' /tmp/d.out" || true; }
# expel SECONDS: node 3's group service stopped that long; its daemon ends
# with 116 ("Lost quorum") and node 1 has recovered it once more.
expel() {
  local before; before=$(recovered)
  kill -STOP "$(zupts_of 3)"; sleep "$1"; kill -CONT "$(zupts_of 3)"
  wait_on 3 "[ -s /tmp/d.rc ]" 60 || fail "node 3's daemon not expelled by a $1 s stall"
  run 3 "cat /tmp/d.rc"
  expect 0 116
  wait_on 1 "[ \$(grep -c 'Recovered 1 nodes.' /tmp/d.out) -gt $before ]" 90 ||
    fail "node 1 did not recover node 3 after a $1 s stall"
}
restart3() {
  local ready; ready=$(on 3 "grep -c 'karvd ready' /tmp/d.out")
  start 3
  wait_on 3 "[ \$(grep -c 'karvd ready' /tmp/d.out) -gt $ready ]" 90 || fail "node 3 not ready again"
  wait_on 3 "echo x | dd of=/mnt/fs1/probe3 conv=fsync status=none 2>/dev/null" 60 ||
    fail "node 3's mount not served again"
}

expel 5
restart3
# Node 3 makes the names (and holds their tokens), node 1 removes them.
run 3 "for d in \$(seq 8); do mkdir -p /mnt/fs1/n3/d\$d && (cd /mnt/fs1/n3/d\$d && for i in \$(seq 500); do echo \$i > f\$i; done) & done; wait"
expect 0
on 1 "rm -rf /mnt/fs1/n3 >/tmp/rm.out 2>&1; echo \$? >/tmp/rm.rc" &
rmjob=$!
# Node 3 keeps asking node 1 for tokens while it is being expelled, so that
# its daemon, not yet told, connects again to the node that failed it.
on 3 "mkdir -p /mnt/fs1/w3; while [ ! -s /tmp/d.rc ]; do for i in \$(seq 20); do echo \$i > /mnt/fs1/w3/f\$i; ls /mnt/fs1 >/dev/null; done; done 2>/dev/null" &
wait_on 1 "[ \$(ls /mnt/fs1/n3 | wc -l) -lt 8 ]" 60 || fail "node 1's removal did not start"
expel ${KARV_EXPEL_SECONDS:-1.5}
wait_on 1 "[ -s /tmp/rm.rc ]" 120 ||
  { stall_report 1 /tmp/ex-stall-n1.txt; fail "node 1's rm -rf still runs after node 3's second failure"; }
wait "$rmjob" || true
run 1 "cat /tmp/rm.rc /tmp/rm.out"
expect 0 0
run 1 "ls /mnt/fs1"
grep -q "^n3$" <<<"$out" && fail "n3 left after its removal: $out"
restart3
echo "karvd expel-twice test passed"
