#!/usr/bin/env bash
# Recovery of a failed node on the file-system manager, between three
# daemons of cluster type LC with disk leases, their group services and a
# file system on two "file" disks that every node sees.  Node 3 takes the
# manager over and is killed with -9: the node appointed next prints the
# safe-delay line, runs the site's recovery script with the file system,
# the blocking phase and node 3's number, and recovers without a panic.  A
# local panic on that manager makes it resign, and the other node is
# appointed.
#   karvd_recovery_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR SGTESTFS
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
sgtestfs=$(realpath "$6")
bin=$(cd "$(dirname "$karvd")/../cfgmgr" && pwd)
name=$("$nodes" name kr $$)
lease=8
# The safe delay is the lease and 10 seconds (the storage-network lease,
# which also counts, is set shorter).
extra_cfg="usedisklease yes
leaseduration $lease
mevrolalease 1"
. "$src/quintal/karvd_test_lib.sh"
fs=${name}fs
disks=$(cd "$(dirname "$host")/../.." && pwd)/recovery-$name
mkdir -p "$disks"
undo() {
  cleanup
  rm -rf "$disks"
}
trap undo EXIT
seeds=$("$sgtestfs" "$fs" "$disks" </dev/null 2>/dev/null | tail -1)
[ -n "$seeds" ] || fail "no test file system written"
karvd_nodes_up 3
start_first
start 2
start 3
for i in 1 2 3; do
  wait_on "$i" "grep -q 'karvd ready' /tmp/d.out" 60 || fail "node $i: no 'karvd ready'"
  on "$i" "printf '%s\n' '$fs rw,disks=$seeds /mnt/$fs' > /var/karv/etc/filesystems
[ -e /dev/$fs ] || mknod /dev/$fs c 1 3
printf '#!/bin/sh\necho \"\$0|\$*\" >> /tmp/rec.args\nexit 3\n' > /var/karv/etc/zeltrecover.scr
chmod 755 /var/karv/etc/zeltrecover.scr"
done
h2=$(on 2 hostname) h3=$(on 3 hostname)
n3=$(on 1 "awk '\$3 == \"$h3\" { print \$1 }' /var/karv/etc/zupts.nodes")

# Node 3 becomes the manager by a takeover from node 2.
run 1 "$bin/vrchmgr $fs 2"
expect 0 "Node 2 ($h2) appointed as manager for $fs."
run 1 "$bin/vrchmgr $fs 3"
wait_on 1 "grep -q 'Node 3 ($h3) completed take over for $fs.' /tmp/d.out" 60 ||
  fail "no takeover by node 3: $out"

# The manager fails: the configuration manager appoints another node, whose
# takeover waits for node-failure recovery; there it waits out the failed
# node's lease, runs the script (whose error does not matter) and recovers.
on 3 "kill -KILL \$(pgrep -P \$(cat /tmp/d.pid) karvd)"
wait_on 1 "grep -Eq 'Node [12] \(.*\) appointed as manager for $fs.' /tmp/d.out" 60 ||
  fail "no manager after the kill: $(on 1 'cat /tmp/d.out')"
m=$(on 1 "grep -Eo 'Node [12] \(.*\) appointed as manager for $fs.' /tmp/d.out | tail -1 | cut -d' ' -f2")
wait_on "$m" "grep -Eq 'Recovery: $fs, delay [0-9]+ sec. for safe recovery.' /tmp/d.err" 60 ||
  fail "no safe-delay line on the new manager $m"
wait_on "$m" "grep -qx '/var/karv/etc/zeltrecover.scr|$fs 0 $n3' /tmp/rec.args" $(( lease + 40 )) ||
  fail "no recovery script run on $m: $(on $m 'cat /tmp/rec.args 2>&1')"
for i in 1 2; do
  on "$i" "! grep -q 'unmounted by the system' /tmp/d.err /tmp/d.out" || fail "node $i panicked the file system"
  on "$i" "[ -z \"\$(cat /tmp/d.rc 2>/dev/null)\" ]" || fail "node $i ended: $(on $i 'cat /tmp/d.err')"
done

# A local panic on the manager: it resigns and the other node is appointed.
o=$(( 3 - m ))
run "$m" "$bin/karvadm test panic $fs"
wait_on 1 "grep -q 'Node $o (.*) appointed as manager for $fs.' /tmp/d.out" 60 ||
  fail "no new manager after the panic: $out $(on 1 'cat /tmp/d.out')"
echo "karvd recovery test passed"
