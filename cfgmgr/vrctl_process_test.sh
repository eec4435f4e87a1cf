#!/usr/bin/env bash
# The control command and the one-command programs against the real daemon:
# host and karvd in a one-node cluster of the node harness.
#   vrctl_process_test.sh KARVNODES KARVHOST KARVD BINDIR
set -euo pipefail
nodes=$1 host=$2 karvd=$3 bindir=$4
name=$("$nodes" name vc $$)
export KARVNODES_DIR=$(mktemp -d /tmp/vrctl-test.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
fail() { echo "FAIL: $*" >&2; on 'cat /tmp/d.out /tmp/d.err /tmp/host.log 2>/dev/null' >&2 || true; exit 1; }
cleanup() { "$nodes" down "$name" >/dev/null 2>&1 || true; rm -rf "$KARVNODES_DIR"; }
trap cleanup EXIT
on() { "$nodes" exec "$name" 1 bash -c "$1"; }
# Output and exit status of one program run on the node, as "status|output".
run() { on "out=\$($1 2>&1); echo \"\$?|\$out\"" || true; }

"$nodes" up "$name" 1 >/dev/null
# The node's own /usr, whose administration script knows fs0, so that the
# commands below pin it and reach their handlers.
"$nodes" usrview "$name" 1
module=$(cd "$(dirname "$host")/../../kernext/linux" && pwd)/libkarv.so
"$nodes" stage "$name" 1 "$host" "$karvd" "$module" "$bindir/vrctl" "$bindir/vrdf" \
  "$bindir/vrlssnapshot" "$bindir/vrsnaplatest" "$bindir/karvadm" "$bindir/vrlsquota" \
  "$bindir/vrdefragfs"
b=/var/karv/bin
on "mount -t tmpfs karvtmp /tmp && mkdir -p /var/karv/etc /var/karv/gen /var/karv/tmp"
on "mkdir -p /usr/ovk/karv/bin && printf '%s\n' '#!/bin/sh' \
  '[ \"\$1\" = getEFOptions ] && [ \"\$2\" = fs0 ] && { echo rw,disks=d1; echo /tmp/fs0:; exit 0; }' \
  'exit 38' > /usr/ovk/karv/bin/qxcommon && chmod 755 /usr/ovk/karv/bin/qxcommon"
on "cat > /var/karv/etc/karv.cfg <<'CFG'
clustertype single
multinode no
mmapkprocs 0
dmapienable no
pagepool 4M
maxmbps 150
CFG"
on "setsid -f $b/karvhost --module $b/libkarv.so --device /dev/qd0 >/tmp/host.log 2>&1
    for i in \$(seq 100); do [ -S /dev/qd0 ] && exit 0; sleep 0.1; done; exit 1" ||
  fail "host did not come up"
on "setsid -f bash -c 'setsid sh -c \"echo \\\$\\\$ > /tmp/d.pid; exec $b/karvd -d /var/karv/etc\" >/tmp/d.out 2>/tmp/d.err; echo \$? > /tmp/d.rc'"
on "for i in \$(seq 200); do grep -q 'karvd ready' /tmp/d.out 2>/dev/null && exit 0
      [ -e /tmp/d.rc ] && exit 1; sleep 0.1; done; exit 1" || fail "no 'karvd ready'"

expect() {  # command, expected "status|output"
  local got; got=$(run "$1")
  [ "$got" = "$2" ] || fail "$1: got '$got', want '$2'"
}
expect "$b/vrctl showCfgValue maxMBpS" "0|150"
expect "$b/vrctl SHOWCFGVALUE LeaseDuration" "0|$(run "$b/vrctl showcfgvalue leaseduration" | cut -d'|' -f2)"
expect "$b/vrctl showCfgValue pingperiod" "22|"
expect "$b/vrctl showCfgValue comm_protocol" "0|TCP"
# Out of range: clamped as the file clamps it, no error of the command.
got=$(run "$b/vrctl setCfgValue maxmbps 9999")
[[ $got == "0|Value '9999' for 'maxMBpS' is out of range in "*"Valid values are 1 through 5000. 5000 used." ]] ||
  fail "maxmbps 9999: $got"
expect "$b/vrctl showCfgValue maxmbps" "0|5000"
# A refused pair does not stop the others.
expect "$b/vrctl setCfgValue pagepool 8M maxmbps 100" \
  "22|pagepool must be set using vrchpool command."
expect "$b/vrctl showCfgValue maxmbps" "0|100"
expect "$b/vrctl showCfgValue pagepool" "0|4194304"
expect "$b/vrctl setCfgValue socketrcvbuffersize 1" "22|socketrcvbuffersize cannot be set dynamically."
expect "$b/vrctl setCfgValue mevrolaReadLease 1" "22|mevrolareadlease cannot be set dynamically."
expect "$b/vrctl setCfgValue bogus 1" "22|Unknown config name: bogus"
expect "$b/vrctl setCfgValue maxmbps" "22|maxmbps must have a value."
# A value that is not a number changes nothing.
got=$(run "$b/vrctl setCfgValue nsdbufspace lots")
[[ $got == "0|Bad config file entry in "* ]] || fail "nsdbufspace lots: $got"
expect "$b/vrctl showCfgValue nsdbufspace" "0|$(run "$b/vrctl showCfgValue nsdBufSpace" | cut -d'|' -f2)"
expect "$b/vrctl setCfgValue autosgloadbalance yes" "0|"
expect "$b/vrctl showCfgValue autosgloadbalance" "0|1"
expect "$b/vrctl frobnicate" \
  "22|Usage: vrctl {showCfgValue var | setCfgValue var val [var val ...] | quorumState [-q]} "
expect "$b/vrctl" "22|"
got=$(run "$b/vrctl quorumState -q")
[[ $got == 0\| || $got == 11\| || $got == 668\| ]] || fail "quorumState -q: $got"
# Without group-services membership (a single-type cluster) the membership
# layer's 11 is the result and nothing is printed.
got=$(run "$b/vrctl quorumState")
[[ $got == 11\| || $got =~ ^(0|11|668)\|-?[0-9]+:[0-9]+:[0-9]+:[A-Za-z\ ?]+$ ]] || fail "quorumState: $got"
expect "$b/vrctl rereadnsd" "38|$b/vrctl: this command is not served by the daemon yet"

# One-command programs: the daemon's error for a file system it cannot
# open, the qx rule (a name the administration scripts use exits 1), and
# the access checks before anything is sent.
fs0err=$'Failed to read a file system descriptor.\nFailed to open fs0.\nInput/output error'
expect "$b/vrdefragfs fs0" "5|$fs0err"
on "ln -sf $b/vrdefragfs /tmp/qxdefragfs"
expect "/tmp/qxdefragfs fs0" "1|$fs0err"
# A served one answers for the file system (this one cannot be read).
expect "$b/vrlssnapshot fs0" "5|$fs0err"
on "cp $b/vrlssnapshot $b/vrsnaplatest /tmp/ && chmod 755 /tmp/vrlssnapshot /tmp/vrsnaplatest"
nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
expect "$nobody /tmp/vrlssnapshot fs0 -x" "1|/tmp/vrlssnapshot: Operation not permitted"
expect "$nobody /tmp/vrsnaplatest fs0 -v" "1|/tmp/vrsnaplatest: Operation not permitted"
# The other programs are root's alone.
on "cp $b/vrdf /tmp/vrdf && chmod 755 /tmp/vrdf"
expect "$nobody /tmp/vrdf fs0" "1|/tmp/vrdf: Operation not permitted"
# Installed set-uid root, a user program reaches the daemon for what a user
# may ask, takes the caller's identity from its real ids (not from the
# set-uid's root) and still refuses the rest.
on "chmod 4755 /tmp/vrlssnapshot /tmp/vrsnaplatest"
expect "$nobody /tmp/vrlssnapshot fs0" "5|$fs0err"
expect "$nobody /tmp/vrsnaplatest fs0 -q" "5|$fs0err"
expect "$nobody /tmp/vrlssnapshot fs0 -x" "1|/tmp/vrlssnapshot: Operation not permitted"
expect "$nobody /tmp/vrsnaplatest fs0 -v" "1|/tmp/vrsnaplatest: Operation not permitted"
on "cp $b/vrdf /tmp/vrdfsuid && chmod 4755 /tmp/vrdfsuid"
expect "$nobody /tmp/vrdfsuid fs0" "1|/tmp/vrdfsuid: Operation not permitted"
# The device path of the environment is not followed by a set-uid program.
expect "KARV_QD_PATH=/nonexistent $nobody /tmp/vrsnaplatest fs0" \
  "5|$fs0err"
# A caller without supplementary groups still asks the daemon, whose list
# quota handler prints its header and the pin's failure of fs0.
got=$(run "setpriv --clear-groups $b/vrlsquota")
[[ $got == "5|                         Block Limits"*"Input/output error" ]] ||
  fail "vrlsquota without supplementary groups: got '$got'"
expect "/tmp/vrsnaplatest fs0 -x" "5|$fs0err"

# The console's test verb (karvadm exits with the daemon's result: the
# unrecognized-command line is the daemon's 22).
got=$(run "$b/karvadm test")
[[ $got == "22|invalid test command."$'\n'"test commands:"*"  test startdms Nms"$'\n'"Unrecognized command: test " ]] ||
  fail "test without a word: $got"
got=$(run "$b/karvadm test '?'")   # quoted: a one-letter file where it runs would match
[[ $got == "0|test commands:"*"  test startdms Nms" ]] || fail "test ?: $got"
expect "$b/karvadm test malloc 0 10 3" "0|bad parameters. 0 10 3"
got=$(run "$b/karvadm test malloc 5 10")
[[ $got == "0|missing or invalid parameters. 2 parameters out of 3"$'\n'"Syntax:"* ]] || fail "malloc 5 10: $got"
expect "$b/karvadm test malloc 4 1024 2" "0|"
expect "$b/karvadm test gprof sideways" "22|Syntax: test gprof (on|off)"$'\n'"Unrecognized command: test gprof sideways"
expect "$b/karvadm test lockfile fs1 7 9" "0|invalid lock mode 9 (must be in range 1-4)."
expect "$b/karvadm test lockfile fs1 7" "0|usage: lockfile sgName inodeNum lm."
expect "$b/karvadm test unlockfile nofs 7 2" '0|stripe group "nofs" not found (err 19).'
expect "$b/karvadm test setacl x" "22|Unrecognized command: test setacl x"
expect "$b/karvadm test hungThread mutex" "0|'hungThread mutex' not yet supported"
expect "$b/karvadm test log Help" "0|Unknown test log command"
expect "$b/karvadm test log recover nofs 1 2 3 4" "0|Unknown stripe group nofs"
got=$(run "$b/karvadm test kxnoop 3")
[[ $got == "0|call kxNoOp 3 times."$'\n'"Time to make 3 kxNoOp calls is "* ]] || fail "kxnoop: $got"
# Rows that name a file system find none yet: NF or NFE, and the row's outcome.
expect "$b/karvadm test steal fs1" "22|missing stripe group name and/or inode number
  Usage: test steal sgname [snapid:]inodenum [statcache]"
expect "$b/karvadm test steal fs1 7:100 s" '22|stripe group "fs1" not found.'
expect "$b/karvadm test panic fs1 x1" '22|wrong arg "x1", must be integer error number.
Unrecognized command: test panic fs1 x1'
expect "$b/karvadm test panic fs1" '22|stripe group "fs1" not found.
Unrecognized command: test panic fs1'
expect "$b/karvadm test mevrolaActive fs1" '0|stripe group "fs1" not found (err 19).'
expect "$b/karvadm test lockperf fs1 7" "22|missing or invalid parameters.
Unrecognized command: test lockperf fs1 7"
got=$(run "$b/karvadm test tokenperf 2 fs1")
[[ $got == "22|missing or invalid parameters. 2 parameters out of 5"$'\n'"Syntax:"*"new       - get new token every time"$'\n'"Unrecognized command: test tokenperf 2 fs1" ]] ||
  fail "tokenperf: $got"
expect "$b/karvadm test nodefail 10.254.254.254" '22|invalid node name/ipaddr "10.254.254.254".
Unrecognized command: test nodefail 10.254.254.254'
expect "$b/karvadm test inodeprefetch 4" "0|InodePrefetchDepth = 4"
expect "$b/karvadm test inodepre -1" "0|InodePrefetchDepth = 4"
got=$(run "$b/karvadm test recurse 2")
[[ $got == "0|Thread "*" testing recursive calls 2 levels deep"$'\n'"Stack addresses growing down from 0x"*" stack size 262144"$'\n'"Level 1: used "*$'\n'"calling level 2"$'\n'"Level 2: used "*$'\n'"Returned to level 1"$'\n'"Recursion test complete" ]] ||
  fail "recurse: $got"
expect "$b/karvadm tokenmgr" "0|A tokenmgr option is required"
expect "$b/karvadm tokenmgr reclaim3" "0|"
expect "$b/karvadm tokenmgr migrate" "0|karvadm tokenmgr migrate not implemented."
# Two hung threads, each waiting for ever; the long-wait watchdog finds a
# waiting thread and runs the site script with its wait and id.
on "printf '#!/bin/sh\necho \"\$@\" >> /tmp/syncwait.out\n' > /var/karv/etc/syncwait.scr && chmod 755 /var/karv/etc/syncwait.scr"
expect "$b/karvadm test hungThread condVar" "0|'hungThread condVar' created"
expect "$b/karvadm test hungThread condVar" "0|'hungThread condVar' created"
n=$(on "$b/karvadm dump threads 2>&1 | grep -c 'hungThread test thread condVar forever'" || true)
[ "$n" = 2 ] || fail "two hung threads: $n"
expect "$b/karvadm test synchtimeout 1" "0|"
on 'for i in $(seq 50); do [ -s /tmp/syncwait.out ] && exit 0; sleep 0.1; done; exit 1' ||
  fail "no syncwait.scr run"
expect "$b/karvadm test loop 1" "0|"
expect "$b/karvadm test sgmop fs1 quiesce" "0|"
expect "$b/karvadm test recover" "0|starting failure recovery thread"
on 'for i in $(seq 50); do grep -q "StripeGroup recovery complete." /tmp/d.out && exit 0; sleep 0.1; done; exit 1' ||
  fail "recovery thread: $(on 'cat /tmp/d.out')"
on 'grep -q "invalid sgmop parameters \"sgmop fs1 quiesce\"" /tmp/d.out' || fail "sgmop: $(on 'cat /tmp/d.out')"
# The page pool: its test command and its dump section.
expect "$b/karvadm test bufmgr '?'" "0|test bufmgr testio <nSimulatedIOs> <nBuffers> <bufSize> <IOdelayMS>
test bufmgr check
test bufmgr historyReset"
expect "$b/karvadm test bufmgr testio 5 2 4096 1" "0|testio: nSimulatedIOs 5 nBuffers 2 bufSize 4096 IOdelayMS 1"
expect "$b/karvadm test bufmgr check" "0|check:"
out=$(on "$b/karvadm dump pgalloc 2>&1")
[[ $out == "[statistics never reset]"*"Page Allocator Information:"*"totalPages 1024,"*"  mapping      vaddr     KB vindex"* ]] ||
  fail "dump pgalloc: $out"
out=$(on "$b/karvadm dump config 2>&1")
[[ $out == "  pagepool 4194304"*"  maxMBpS 100"*"  maxFeatureLevelAllowed "*"  trace levels: (tracing is on)"* ]] ||
  fail "dump config: $out"

# Disk leasing switched on for a lone node: it grants itself a lease.
expect "$b/vrctl setCfgValue usedisklease yes" "0|"
on "for i in \$(seq 50); do $b/karvadm dump cfgmgr 2>&1 | grep -q 'useDiskLease: goodToGo4IO 1,' && exit 0
      sleep 0.1; done; exit 1" || fail "no lease on a lone node: $(run "$b/karvadm dump cfgmgr")"
expect "$b/vrctl setCfgValue usedisklease no" "0|"
expect "$b/vrctl showCfgValue usedisklease" "0|0"
echo "vrctl process test: all checks passed"
