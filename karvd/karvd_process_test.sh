#!/usr/bin/env bash
# Runs the host and karvd in a one-node cluster of the node harness (its own
# /dev/qd0, /var/karv, IPC and, mounted here, /tmp) and checks what start-up,
# the ready sequence, shutdown and the exits show.
#   karvd_process_test.sh KARVNODES KARVHOST KARVD SEGPEEK KARVADM
set -euo pipefail
nodes=$1 host=$2 karvd=$3 peek=$4 adm=$5
name=$("$nodes" name kd $$)
export KARVNODES_DIR=$(mktemp -d /tmp/karvd-test.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
fail() { echo "FAIL: $*" >&2; on 'cat /tmp/d.out /tmp/d.err /tmp/host.log 2>/dev/null' >&2 || true; exit 1; }
cleanup() {
  on '[ -s /tmp/d.pid ] && kill -KILL $(cat /tmp/d.pid); [ -s /tmp/host.pid ] && kill -KILL $(cat /tmp/host.pid)' 2>/dev/null || true
  "$nodes" down "$name" >/dev/null 2>&1 || true; rm -rf "$KARVNODES_DIR"
}
trap cleanup EXIT
on() { "$nodes" exec "$name" 1 bash -c "$1"; }

"$nodes" up "$name" 1 >/dev/null
# The node mounts a /tmp of its own below, which would hide a build tree that
# lies under /tmp: the programs run from the node's /var/karv/bin.
module=$(cd "$(dirname "$host")/../../kernext/linux" && pwd)/libkarv.so
"$nodes" stage "$name" 1 "$host" "$karvd" "$peek" "$module" "$adm"
host="/var/karv/bin/karvhost --module /var/karv/bin/libkarv.so"
karvd=/var/karv/bin/karvd peek=/var/karv/bin/karvd_segpeek adm=/var/karv/bin/karvadm
on "mount -t tmpfs karvtmp /tmp && mkdir -p /var/karv/etc /var/karv/gen"
on "cat > /var/karv/etc/karv.cfg <<'CFG'
clustertype single
multinode no
mmapkprocs 0
dmapienable no
pagepool 4M
maxblocksize 1M
CFG
for s in zeltready karvup.scr karvdown.scr; do
  printf '#!/bin/sh\necho \"\$@\" > /var/karv/gen/%s.args\n' \$s > /var/karv/etc/\$s
  chmod 755 /var/karv/etc/\$s
done"

start_host() {
  on "rm -f /tmp/host.pid; setsid -f sh -c 'echo \$\$ > /tmp/host.pid; exec $host --device /dev/qd0' >/tmp/host.log 2>&1
      for i in \$(seq 300); do [ -S /dev/qd0 ] && exit 0; sleep 0.1; done; exit 1" ||
    fail "host did not come up"
}
# Starts karvd in a session of its own; its pid goes to /tmp/d.pid and its
# exit code, when it ends, to /tmp/d.rc.
start_daemon() {
  on "rm -f /tmp/d.rc /tmp/d.out /tmp/d.err
      setsid -f bash -c 'setsid sh -c \"echo \\\$\\\$ > /tmp/d.pid; exec $karvd $*\" >/tmp/d.out 2>/tmp/d.err; echo \$? > /tmp/d.rc' </dev/null >/dev/null 2>&1"
}
wait_ready() {
  on "for i in \$(seq 600); do grep -q 'karvd ready' /tmp/d.out 2>/dev/null && exit 0
        [ -e /tmp/d.rc ] && exit 1; sleep 0.1; done; exit 1" || fail "no 'karvd ready'"
}
# Waits for the daemon's exit and prints its code.
wait_exit() {
  on "for i in \$(seq 600); do [ -s /tmp/d.rc ] && { cat /tmp/d.rc; exit 0; }; sleep 0.1; done; echo none"
}
dpid() { on "cat /tmp/d.pid"; }
err_has() { on "grep -qF -- '$1' /tmp/d.err" || fail "stderr lacks: $1"; }

start_host

# Ready: the banner, then the ready line; the segment says ready; the site
# scripts ran with their arguments; the daemon leads its own process group.
start_daemon -d /var/karv/etc
wait_ready
on "head -1 /tmp/d.out | grep -q '^karvd initializing. {Version: '" || fail "banner first"
on "tail -1 /tmp/d.out | grep -qx 'karvd ready'" || fail "ready line last"
state=$(on "$peek")
[[ $state == *"magic=62F30B4C ready=1 starting=0 readyseq=1"* ]] || fail "segment: $state"
pid=$(dpid)
[[ $state == *"pid=$pid pgrp=$pid "* ]] || fail "own process group: $state (pid $pid)"
[[ $state == *"maxblocksize=1048576"* ]] || fail "second-pass value not in the segment: $state"
[ "$(on 'cat /var/karv/gen/zeltready.args')" = "1 SINGLE" ] || fail "zeltready arguments"
on "for i in \$(seq 300); do [ -e /var/karv/gen/karvup.scr.args ] && break; sleep 0.1; done"
[ "$(on 'cat /var/karv/gen/karvup.scr.args')" = "0" ] || fail "karvup.scr argument"

# A second daemon finds the first one running.
on "$karvd -d /var/karv/etc >/tmp/d2.out 2>/tmp/d2.err; echo \$? > /tmp/d2.rc" || true
[ "$(on 'cat /tmp/d2.rc')" = 101 ] || fail "second daemon exit $(on 'cat /tmp/d2.rc')"
on "grep -qx 'Old server with pid $pid still running.' /tmp/d2.err" || fail "old server message"

# SIGTERM: orderly shutdown, queue gone, segment deleted, down script run.
on "kill -TERM $pid"
[ "$(wait_exit)" = 0 ] || fail "SIGTERM exit"
err_has "karvd is shutting down."
err_has "Reason for shutdown: Normal shutdown"
[ "$(on "ipcs -q | grep -c '^0x3627f1a5' || true")" = 0 ] || fail "message queue left"
[ "$(on "$peek" || true)" = "no segment" ] || fail "segment still valid"
on "for i in \$(seq 300); do [ -e /var/karv/gen/karvdown.scr.args ] && exit 0; sleep 0.1; done; exit 1" ||
  fail "karvdown.scr not run"

# The mount helper's pid file, root's regular file in the daemon's own
# directory: signalled, up script "1".
on "rm -f /var/karv/gen/*.args; mkdir -p /var/karv/tmp && chmod 755 /var/karv/tmp
    setsid -f bash -c 'trap \"echo got > /tmp/helper.usr1; exit 0\" USR1; echo \$\$ > /var/karv/tmp/karvmnthelp.pid; while :; do sleep 0.1; done'
    for i in \$(seq 300); do [ -s /var/karv/tmp/karvmnthelp.pid ] && exit 0; sleep 0.1; done; exit 1"
start_daemon -d /var/karv/etc
wait_ready
on "for i in \$(seq 300); do [ -e /tmp/helper.usr1 ] && exit 0; sleep 0.1; done; exit 1" ||
  fail "mount helper not signalled"
on "for i in \$(seq 300); do [ -s /var/karv/gen/karvup.scr.args ] && break; sleep 0.1; done"
[ "$(on 'cat /var/karv/gen/karvup.scr.args')" = "1" ] || fail "karvup.scr argument with helper"

# SIGTERM twice in quick succession: 108.
# The second signal goes once the first one's handler has run (the segment
# no longer says ready): two sent at once may arrive as one.
pid=$(dpid)
on "kill -TERM $pid
    for i in \$(seq 600); do $peek | grep -q ' ready=1 ' || break; sleep 0.05; done
    kill -TERM $pid"
[ "$(wait_exit)" = 108 ] || fail "double SIGTERM exit"

# A pid file that links elsewhere is not followed: nobody is signalled.
on "rm -f /var/karv/tmp/karvmnthelp.pid /tmp/helper.usr1 /var/karv/gen/*.args
    setsid -f bash -c 'trap \"echo got > /tmp/helper.usr1; exit 0\" USR1; echo \$\$ > /tmp/target.pid; while :; do sleep 0.1; done'
    for i in \$(seq 300); do [ -s /tmp/target.pid ] && break; sleep 0.1; done
    ln -s /tmp/target.pid /var/karv/tmp/karvmnthelp.pid"
start_daemon -d /var/karv/etc
wait_ready
on "for i in \$(seq 300); do [ -s /var/karv/gen/karvup.scr.args ] && break; sleep 0.1; done"
[ "$(on 'cat /var/karv/gen/karvup.scr.args')" = "0" ] || fail "linked pid file followed"
on "[ ! -e /tmp/helper.usr1 ]" || fail "helper behind a link was signalled"
on "kill \$(cat /tmp/target.pid); rm -f /var/karv/tmp/karvmnthelp.pid"

# kill -9 with the host running: the next daemon resets the old segment.
pid=$(dpid)
on "kill -KILL $pid"
# The next daemon would find this one still there until it has been reaped.
on "for i in \$(seq 300); do [ -s /tmp/d.rc ] && exit 0; sleep 0.1; done; exit 1" ||
  fail "the killed daemon was never reaped"
start_daemon -d /var/karv/etc
wait_ready
err_has "Reason for shutdown: Reset old shared segment"

# SIGQUIT: the signal line and 109.
pid=$(dpid)
on "kill -QUIT $pid"
[ "$(wait_exit)" = 109 ] || fail "SIGQUIT exit"
err_has "Signal 3 at location"

# Queue messages of any length that a local process may post (nothing after
# the type word, one byte, the largest the worker takes, the largest the
# system allows): the worker serves on, so SIGTERM, which asks for the
# shutdown through the queue, still works.
start_daemon -d /var/karv/etc
wait_ready
on "perl -e 'my \$q = msgget(0x3627F1A5, 0) // die; for my \$n (0, 1, 264, 8192) { msgsnd(\$q, pack(\"l!\", 7) . (\"x\" x \$n), 0) or die } '" ||
  fail "posting raw messages"
on "kill -TERM $(dpid)"
[ "$(wait_exit)" = 0 ] || fail "SIGTERM after raw messages"

# A failed assertion: its traceback once, then the logged shutdown with 109.
start_daemon -d /var/karv/etc
wait_ready
on "$adm test assert >/dev/null 2>&1" || true
[ "$(wait_exit)" = 109 ] || fail "assertion exit"
err_has '*** Assert exp(!("test assert"))'
err_has "The karv daemon is shutting down abnormally."
err_has "Reason for shutdown: LOGSHUTDOWN called"
on "! grep -q '^Signal 6' /tmp/d.err" || fail "assertion ended by SIGABRT"

# Start-up refusals: not root, no configuration file, no control device.
on "cp $karvd /tmp/karvd.copy && chmod 755 /tmp/karvd.copy
    setpriv --reuid=65534 --regid=65534 --clear-groups /tmp/karvd.copy -d /var/karv/etc 2>/tmp/e.err; echo \$? > /tmp/e.rc" || true
[ "$(on 'cat /tmp/e.rc')" = 100 ] || fail "non-root exit"
on "grep -qx 'karvd.copy must run as root.' /tmp/e.err" || fail "root message"
start_daemon -d /var/karv/etc -f missing.cfg
[ "$(wait_exit)" = 102 ] || fail "missing configuration exit"
on "KARV_QD_PATH=/tmp/no-such-device $karvd -d /var/karv/etc >/dev/null 2>/tmp/e.err; echo \$? > /tmp/e.rc" || true
[ "$(on 'cat /tmp/e.rc')" = 2 ] || fail "no control device exit $(on 'cat /tmp/e.rc')"
on "grep -qx 'Error initializing daemon: performing shutdown' /tmp/e.err" || fail "device message"

# The host killed under a running daemon: every kernel call fails, the
# daemon ends within seconds through the logged shutdown, without a
# traceback (none is of use) and so without helper processes.
start_daemon -d /var/karv/etc
wait_ready
on "kill -KILL \$(cat /tmp/host.pid)"
on "for i in \$(seq 300); do [ -s /tmp/d.rc ] && exit 0; sleep 0.1; done; exit 1" ||
  fail "daemon still running 30 s after its host died"
[ "$(on 'cat /tmp/d.rc')" = 116 ] || fail "exit after host death $(on 'cat /tmp/d.rc')"
err_has "The karv daemon is shutting down abnormally."
err_has "Reason for shutdown: LOGSHUTDOWN called"
on "! grep -q 'Traceback' /tmp/d.err" || fail "traceback after host death"

echo "karvd process test: all checks passed"
