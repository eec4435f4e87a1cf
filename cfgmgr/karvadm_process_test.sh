#!/usr/bin/env bash
# The console against the real daemon: host and karvd in a one-node cluster
# of the node harness; karvadm sends its verbs as command 14 through the
# message queue and is called back over TCP.
#   karvadm_process_test.sh KARVNODES KARVHOST KARVD KARVADM SEGPEEK
set -euo pipefail
nodes=$1 host=$2 karvd=$3 adm=$4 peek=$5
name=$("$nodes" name ka $$)
export KARVNODES_DIR=$(mktemp -d /tmp/karvadm-test.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
fail() { echo "FAIL: $*" >&2; on 'cat /tmp/d.out /tmp/d.err /tmp/host.log 2>/dev/null' >&2 || true; exit 1; }
cleanup() { "$nodes" down "$name" >/dev/null 2>&1 || true; rm -rf "$KARVNODES_DIR"; }
trap cleanup EXIT
on() { "$nodes" exec "$name" 1 bash -c "$1"; }

"$nodes" up "$name" 1 >/dev/null
# The node mounts a /tmp of its own below, which would hide a build tree that
# lies under /tmp: the programs run from the node's /var/karv/bin.
module=$(cd "$(dirname "$host")/../../kernext/linux" && pwd)/libkarv.so
"$nodes" stage "$name" 1 "$host" "$karvd" "$peek" "$module" "$adm"
host="/var/karv/bin/karvhost --module /var/karv/bin/libkarv.so"
karvd=/var/karv/bin/karvd peek=/var/karv/bin/karvd_segpeek adm=/var/karv/bin/karvadm
on "mount -t tmpfs karvtmp /tmp && mkdir -p /var/karv/etc /var/karv/gen /var/karv/tmp"
on "cat > /var/karv/etc/karv.cfg <<'CFG'
clustertype single
multinode no
mmapkprocs 0
dmapienable no
pagepool 4M
trace shared 1
CFG"
on "setsid -f $host --device /dev/qd0 --trace /tmp/host.trc >/tmp/host.log 2>&1
    for i in \$(seq 100); do [ -S /dev/qd0 ] && exit 0; sleep 0.1; done; exit 1" ||
  fail "host did not come up"
on "setsid -f bash -c 'setsid sh -c \"echo \\\$\\\$ > /tmp/d.pid; exec $karvd -d /var/karv/etc\" >/tmp/d.out 2>/tmp/d.err; echo \$? > /tmp/d.rc'"
on "for i in \$(seq 200); do grep -q 'karvd ready' /tmp/d.out 2>/dev/null && exit 0
      [ -e /tmp/d.rc ] && exit 1; sleep 0.1; done; exit 1" || fail "no 'karvd ready'"

# run LINE: the console's output (both streams) in $out, its exit status in $rc.
run() { rc=0; out=$(on "$adm $1 2>&1") || rc=$?; }
run "dump bogus"
[ "$out" = "Unrecognized command: dump bogus" ] && [ $rc = 22 ] || fail "dump bogus: $rc $out"
run "dump all"
[[ $out == *"===== dump version ====="*"Current time "* ]] || fail "dump all: $out"
[ "$(printf '%s\n' "$out" | tail -1)" = "===== dump complete =====" ] || fail "dump all end: $out"
for h in quorumState threadstacks mutex condvar vrcomm mb malloc lock brt tmstats tokenmgr lstat; do
  [[ $out == *"===== dump $h ====="* ]] || fail "dump all without $h: $out"
done
[[ $out != *"Shared segment invalid"* ]] || fail "the daemon's mutex lists are not set up: $out"
# Every topic that the help lists is served, alone too.
topics=$(on "$adm help" | awk '/^saferdump/ { exit } p { print } /can be:/ { p = 1 }' | tr ',' '\n' |
  sed 's/^ *//; s/^or //; /^$/d; /^all$/d')
[ "$(wc -l <<<"$topics")" -gt 30 ] || fail "help topics: $topics"
while read -r t; do
  run "dump $t"
  [ $rc = 0 ] && [[ $out != *"Unrecognized command"* ]] || fail "dump $t: $rc $out"
done <<<"$topics"
run "dump mutex"
[[ $out == *"Dump of mutexes that are held or awaited:"* ]] || fail "dump mutex: $out"
run "dump iocounters"
[[ $out == *"I/O counts by thread name and buffer type:"*"kx call counters:"* ]] || fail "dump iocounters: $out"
run "dump indblocks"
[ "$out" = "Global FS ptr is NULL" ] || fail "dump indblocks: $out"
# The quorum verb reaches the membership layer, which answers on the
# daemon's own output (no membership in a single-node cluster).
run "quorum 3"
[ $rc = 0 ] || fail "quorum: $rc $out"
on "for i in \$(seq 50); do grep -q 'Quintal not used/available' /tmp/d.out && exit 0; sleep 0.1; done; exit 1" ||
  fail "quorum verb did not reach the membership layer: $(on 'cat /tmp/d.out')"
# The trace levels reach the module, from the daemon's configuration and
# from the console: with "shared" on, the module records each program's
# attach (code 106, 0x6A) in the host's trace file; every level back at 0
# flushes the file.
attaches() { on "grep -c '^30905006 6A 0 5$' /tmp/host.trc || true"; }
run "trace shared 0"
n=$(attaches)
[ "$n" -gt 0 ] || fail "the configured trace levels did not reach the module: $(on 'cat /tmp/host.trc')"
run "trace shared 1"
[ $rc = 0 ] || fail "trace shared 1: $rc $out"
run "dump version"
run "trace shared 0"
[ "$(attaches)" -gt "$n" ] || fail "the console's trace levels did not reach the module: $(on 'cat /tmp/host.trc')"
out=$(on "$adm dump perfmon 2>&1")
[[ $out == *"PerfMonTable:"*"Version: "* ]] || fail "dump perfmon: $out"
out=$(on "$adm showtrace 2>&1 | head -1")
[ "$out" = "Current trace levels:" ] || fail "showtrace: $out"
out=$(on "$adm resumethread 1234 2>&1" || true)
[[ $out == *"Invalid command \"resumethread\"."* ]] || fail "resumethread is not a console word: $out"
run "signalcond 1234"
[[ $out == *"0x1234 is not the address of a condition variable"*"Unrecognized command: signalcond 1234"* ]] &&
  [ $rc = 22 ] || fail "signalcond: $rc $out"

# Quiesced: the console's verbs still run; resume makes the daemon ready again.
on "$adm quiesce"
[[ $(on "$peek") == *"ready=2 "* ]] || fail "quiesce: $(on "$peek")"
out=$(on "$adm dump res 2>&1")
[ "$out" = "not compiled with TRACK_RESOURCE_USAGE" ] || fail "dump while quiesced: $out"
on "$adm resume"
[[ $(on "$peek") == *"ready=1 "* ]] || fail "resume: $(on "$peek")"

# Not root: refused before anything is sent.
on "cp $adm /tmp/karvadm && chmod 755 /tmp/karvadm"
out=$(on "setpriv --reuid=65534 --regid=65534 --clear-groups /tmp/karvadm shutdown 2>&1" || true)
[ "$out" = 'Not authorized to do "shutdown".' ] || fail "non-root shutdown: $out"

# Shutdown: SIGINT to the daemon, which stops in order; no cleanup needed.
out=$(on "$adm shutdown 2>&1")
[[ $out == "Shutting down!"*"'shutdown' command about to kill process $(on 'cat /tmp/d.pid')"* ]] ||
  fail "shutdown: $out"
on "for i in \$(seq 300); do [ -s /tmp/d.rc ] && exit 0; sleep 0.1; done; exit 1" || fail "daemon did not stop"
[ "$(on 'cat /tmp/d.rc')" = 0 ] || fail "daemon exit $(on 'cat /tmp/d.rc')"
run "dump version"
[ "$out" = "$adm: karv daemon not running" ] && [ $rc = 2 ] || fail "after shutdown: $rc $out"

echo "karvadm process test: all checks passed"
