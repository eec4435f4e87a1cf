#!/usr/bin/env bash
# The events exporter, the hung-thread watchdog and the status and
# page-pool commands on three daemons with group services in node
# namespaces and a file system on two file disks.  A monitoring client on
# node 2 follows the configuration manager (node 1): the file system's
# creation, mounts and manager takeover, node 3's daemon killed and started
# again; clients ask for the answers, stop reading, and come more than
# one caller's share and than all the slots; callers that are not trusted
# are refused.
#   karvd_exporter_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
name=$("$nodes" name ke $$)
client="python3 $src/cfgmgr/eeclient.py"
. "$src/cfgmgr/karvd_mount_lib.sh"

karvd_nodes_up 3
start_in_order 3
a1=$("$nodes" addr "$name" 1) a2=$("$nodes" addr "$name" 2) a3=$("$nodes" addr "$name" 3)
# The listener is on the node's own address only.
on 1 "ss -ltn | grep -q ' $a1:6668 '" || fail "no listener on $a1:6668: $(on 1 'ss -ltn')"
on 2 "setsid -f sh -c 'exec $client $a1 6668 drain:3600 >/tmp/ee.log 2>&1'"
wait_on 2 "[ -s /tmp/ee.log ] || $client $a1 6668 'answer:get cfgmgr' >/dev/null" 10 ||
  fail "no monitoring client"
# events NODE REGEX: the monitoring client's log on node 2 gets such a line.
event() { wait_on 2 "grep -Eq '$1' /tmp/ee.log" "${2:-60}" || fail "no event '$1': $(on 2 'cat /tmp/ee.log')"; }

# --- events of a new file system, its mounts and a manager takeover ---
disks=$(cd "$(dirname "$host")/../.." && pwd)/exporter-$name
mkdir -p "$disks"
trap 'cleanup; rm -rf "$disks"' EXIT
truncate -s 1G "$disks/d1" "$disks/d2"
for i in 1 2 3; do
  on "$i" "mkdir -p /mnt/fs1 && echo 'fs1 rw,disks=$disks/d1:file;$disks/d2:file /mnt/fs1' > /var/karv/etc/filesystems"
done
run 1 "$bin/vrcrfs fs1 -d '$disks/d1:file:512:1:1:1;$disks/d2:file:512:2:1:1'"
expect 0 "Completed creation of file system fs1."
event "^_event_ createfs _node_ $a1 _fs_ fs1\$"
mount_ok 1
event "^_event_ local_mount _sg_ fs1\$"
event "^_event_ mount _node_ $a1 _fs_ fs1\$"
mount_ok 2
event "^_event_ mount _node_ $a2 _fs_ fs1\$"
run 3 "$bin/vrchmgr fs1 2"
expect 0 "Node 2 ($(on 2 hostname)) appointed as manager for fs1."
event "^_event_ takeover _type_ sgmgr _node_ $a2 _prevnode_ $a1 _fs_ fs1\$"
echo "file-system events checked"

# --- answers ---
run 3 "$client $a1 6668 'answer:get sgmgrs' 'answer:get cfgmgr' 'answer:get fs fs1' 'answer:get nodes'"
expect 0 "_sgmgr_ _fs_ 'fs1' _addr_ $a2"
grep -qxF "_config_ _name_ 'KarvGroup' _addr_ $a1 _port_ 6668" <<<"$out" || fail "no config line: $out"
grep -qxF "_error_ 'targetnode'" <<<"$out" || fail "fs asked of another node than its manager: $out"
[ "$(grep -c "^_node_ _name_ 'KarvGroup' _addr_ .* _status_ 'up' .* _healthy_ 'yes' _diagnosis_ 'none'\$" <<<"$out")" = 3 ] ||
  fail "not three healthy nodes: $out"
# The new manager's recovery goes on after the takeover event: its state
# line says 'recovering phase 2' until the recovery ends.  (grep reads to
# the end: a grep -q leaving early breaks the client's pipe.)
wait_on 3 "$client $a2 6668 'answer:get fs fs1' | grep \"^_fsstate_ .* _status_ 'recovered' _xstatus_ 'OFW' \" >/dev/null" 60 ||
  fail "node 2 did not end its recovery: $(on 3 "$client $a2 6668 'answer:get fs fs1'")"
run 3 "$client $a2 6668 'answer:get fs fs1' 'answer:get sgmgrs' 'answer:get mountedFs' 'answer:get reads fs1'"
expect 0 "_node_ '$a1' _mounted_ yes _threadwait_ 0"
[ "$(grep -c "^_disk_ '$disks/d[12]' _status_ 'InUse' _availability_ 'OK' " <<<"$out")" = 2 ] ||
  fail "no disk lines: $out"
grep -q "^_fsstate_ .* _status_ 'recovered' _xstatus_ 'OFW' " <<<"$out" || fail "no state line: $out"
grep -qxF "_error_ 'targetnode'" <<<"$out" || fail "sgmgrs asked of another node: $out"
grep -qxF "_event_ mountedFs _sg_ fs1" <<<"$out" || fail "fs1 not mounted on node 2: $out"
grep -q "^_event_ sgReadsStats _node_ $a2 _sg_ fs1 _sgId_ [0-9A-F]*:[0-9A-F]* _reads_ [0-9]*\$" <<<"$out" ||
  fail "no read counter: $out"
run 3 "$client $a3 6668 'answer:get mountedFs' 'answer:get nodeDisk' 'answer:get reads'"
expect 0 "_event_ mountedFs _no_mounted_fs_"
grep -qxF "_event_ Disk no disks" <<<"$out" || fail "disks without a mount: $out"
grep -qxF "_error_ 'fsname'" <<<"$out" || fail "a file-system counter without a name: $out"
run 1 "timeout 300 python3 $src/cfgmgr/eecheck.py $a1 6668 requests clients slow"
expect 0
grep -q "^slow client checked" <<<"$out" || fail "exporter checks: $out"
grep -qxF "clients checked: 8 taken before the refusal: _error_ 'refused' _reason_ '$a1 has 8 connections, as many as one caller may'" <<<"$out" ||
  fail "one caller's share: $out"
echo "$out"
# Node 1 holds its 8, node 2's monitoring client 1: node 3 gets the 7 left.
on 1 "EE_HOLD=120 setsid -f sh -c 'echo \$\$ > /tmp/hold.pid; exec python3 $src/cfgmgr/eecheck.py $a1 6668 clients >/tmp/hold.log 2>&1'"
wait_on 1 "grep -q '^clients checked' /tmp/hold.log" 60 || fail "node 1 holds no clients: $(on 1 'cat /tmp/hold.log')"
run 3 "timeout 60 python3 $src/cfgmgr/eecheck.py $a1 6668 clients"
expect 0 "clients checked: 7 taken before the refusal: _error_ 'refused' _reason_ 'all 16 connections are in use'"
on 1 "kill \$(cat /tmp/hold.pid)"
# Only root on the node, or a cluster node from a reserved port, is taken;
# the others are told why.
why="_error_ 'refused' _reason_ 'only root on this node, or a cluster node from a reserved port, may connect'"
for probe in "3 setpriv --reuid=65534 --regid=65534 --clear-groups" "3 env EE_ANY_PORT=1" \
             "1 setpriv --reuid=65534 --regid=65534 --clear-groups"; do
  run "${probe%% *}" "${probe#* } /usr/bin/python3 $src/cfgmgr/eeclient.py $a1 6668 'send:tmmonitor on' 'drain:3'"
  grep -qxF "$why" <<<"$out" && ! grep -q "_response_" <<<"$out" ||
    fail "node ${probe%% *}, ${probe#* }: $out"
done
run 1 "EE_ANY_PORT=1 $client $a1 6668 'answer:get cfgmgr'"
expect 0 "_config_ _name_ 'KarvGroup' _addr_ $a1 _port_ 6668"
run 1 "$bin/karvadm dump eventsExporter"
expect 0 "  Token mgr events flow is not active"
# The monitoring client was one of the 16 and saw the 17th come.
event "^_event_ newconnection _node_ $a1\$"
run 1 "$bin/karvadm dump eventsExporter"
expect 0 "  Listen port is 6668"
grep -qxF "  Connected to node $a2" <<<"$out" || fail "the monitoring client not in the dump: $out"
echo "answers checked"

# --- a node fails and comes back ---
on 3 "kill -KILL \$(pgrep -P \$(cat /tmp/d.pid) karvd)"
event "^_event_ failure _type_ node _node_ $a3\$"
start 3
wait_on 3 "[ \$(grep -c 'karvd ready' /tmp/d.out) = 2 ]" 90 || fail "node 3 did not come back"
event "^_event_ recovery _type_ node _node_ $a3\$"
echo "node events checked"

# --- a hung thread on node 3 reaches the configuration manager ---
run 3 "$bin/vrctl setCfgValue eeWatchDogInterval 10 eeWatchDogHungThreadCutoff 10"
expect 0
run 3 "$bin/karvadm test hungThread condVar"
expect 0 "'hungThread condVar' created"
healthy() { on 3 "$client $a1 6668 'answer:get nodes'" | grep "_addr_ $a3 "; }
for k in $(seq 60); do
  line=$(healthy) || true
  grep -q "_healthy_ 'no' _diagnosis_ '1 hung thread(s); oldest waiting on condition variable at 0x" <<<"$line" && break
  sleep 1
done
grep -q "_healthy_ 'no'" <<<"$line" || fail "node 3 not reported hung: $line"
run 1 "$bin/karvadm dump eventsExporter"
grep -qxF "    At node $a3, 1 hung thread(s)." <<<"$out" || fail "no hung report on the manager: $out"
for i in 1 2; do
  # grep reads to the end: a grep -q leaving early breaks the client's pipe.
  on "$i" "$client $a1 6668 'answer:get nodes'" | grep "_addr_ $("$nodes" addr "$name" $i) .*_healthy_ 'yes'" >/dev/null ||
    fail "node $i not healthy"
done
# A steady hang is forwarded once, not at every scan.
forwarded() { on 3 "$bin/karvadm dump eventsExporter" | sed -n 's/^ *\([0-9]*\) updates forwarded so far$/\1/p'; }
f1=$(forwarded)
sleep 25
[ "$(forwarded)" = "$f1" ] || fail "a steady hang forwarded again: $f1, then $(forwarded)"
# With a cut-off beyond the wait the thread no longer counts: the report of
# no hung thread makes the configuration manager drop node 3's record.
run 3 "$bin/vrctl setCfgValue eeWatchDogHungThreadCutoff 100000"
expect 0
for k in $(seq 40); do
  line=$(healthy) || true
  grep -q "_healthy_ 'yes'" <<<"$line" && break
  sleep 1
done
grep -q "_threadwait_ 0 _healthy_ 'yes' _diagnosis_ 'none'" <<<"$line" || fail "node 3 still hung: $line"
run 1 "$bin/karvadm dump eventsExporter"
grep -qF "At node $a3," <<<"$out" && fail "node 3's record kept: $out"
echo "hung thread checked"

# --- status and page pool ---
run 3 "$bin/vrstatus"
expect 0 "The file system daemon is running."
grep -qxF "File system fs1 is managed by node $a2 and mounted on:" <<<"$out" || fail "no manager line: $out"
grep -qF "       node $a1 (" <<<"$out" && grep -qF "       node $a2 (" <<<"$out" || fail "no mount lines: $out"
grep -q "^    $disks/d1 ready         up  " <<<"$out" || fail "no disk line: $out"
run 1 "$bin/vrstatus -m fs1"
expect 0 "File system fs1 is managed by node $a2 and mounted on:"
grep -q "running\|Mount Options" <<<"$out" && fail "vrstatus -m printed more: $out"
run 1 "$bin/vrstatus fs9"
expect 2 "The file system daemon is running."
grep -qF "no file system fs9" <<<"$out" || fail "vrstatus of no file system said nothing of it: $out"
run 2 "$bin/vrchpool"
expect 0 "min pool size: 4096K = 4.00M"
grep -qxF "Current pool size 4096K = 4.00M" <<<"$out" || fail "no pool size: $out"
run 2 "$bin/vrchpool -s 64M"
expect 0 "Pool size changed to 65536K = 64.00M"
run 2 "$bin/vrchpool"
expect 0 "Current pool size 65536K = 64.00M"
run 2 "$bin/karvadm dump pgalloc"
grep -q "totalPages 16384," <<<"$out" || fail "the dump does not show the new pool: $out"
run 2 "$bin/vrchpool -s 8M -s 16M"
expect 22 "Option '-s' specified more than once."
run 2 "$bin/vrchpool -min 1048576"
[ "$rc" != 0 ] || fail "a minimum below 4M taken: $out"
grep -q "9223372036854775807" <<<"$out" || fail "the minimum's bound: $out"
run 2 "$bin/vrchpool -s 3000G"
[ "$rc" != 0 ] || fail "a pool of 3000G taken: $out"
grep -q "Not enough memory" <<<"$out" || fail "a pool of 3000G: $out"
run 2 "$bin/vrchpool -M 2097152"
[ "$rc" != 0 ] || fail "a block size beyond the pool's largest taken: $out"
run 2 "$bin/vrchpool -x 1"
expect 22
grep -q "^Usage: vrchpool " <<<"$out" || fail "no usage: $out"
run 2 "$bin/vrchpool"
expect 0 "Current pool size 65536K = 64.00M"
# --- a quiet node stays healthy: threads idle waiting for work (its
# receive workers among them) are not hung, however long they wait ---
run 2 "$bin/vrctl setCfgValue eeWatchDogInterval 10 eeWatchDogHungThreadCutoff 10"
expect 0
# Absence over a window: two scans past a cut-off that every idle thread
# of node 2 has outlived by then.
sleep 30
on 2 "$client $a1 6668 'answer:get nodes'" | grep "_addr_ $a2 .*_healthy_ 'yes' _diagnosis_ 'none'" >/dev/null ||
  fail "quiet node 2 reported hung: $(on 2 "$client $a1 6668 'answer:get nodes'" | grep "_addr_ $a2 " || true)"
run 2 "$bin/karvadm dump eventsExporter"
grep -Eq ", [1-9][0-9]* hung thread\(s\)\." <<<"$out" && fail "node 2 found hung threads: $out"
echo "karvd exporter test passed"
