#!/usr/bin/env bash
# Data management on two real nodes with karvdm: a session on node 1 takes
# the namespace events of a file system made with data management (whose
# event list every node reads, and any node sets), node 2's
# create, rename and remove wait for its answers, an abort fails the
# operation with the application's error, a session with queued events is
# not destroyed, events held by a client that died go to the next one, and
# an unanswered event's box comes back after its orphan time-out.  A file
# system without data management never waits.  Root only; non-root callers
# and bad session ids are refused.
#   dm_cluster_test.sh SOURCE_DIR BUILD_DIR
. "$(dirname "$0")/dm_test_env.sh" "$1" "$2" dm
# Waits up to $1 seconds for a condition run on node 1.
await1() { local t=$1; shift; for _ in $(seq 1 $((t * 10))); do on 1 "$*" && return 0; sleep 0.1; done; return 1; }

dm_cluster_with_fs2

# Sessions: made on node 1, listed from node 2; root only.
S=$(on 1 "karvdm create hsm1") || fail "create: $S"
[ "$(on 2 "karvdm sessions")" = "$S" ] || fail "node 2 does not list $S"
msg=$(on 2 "su nobody -s /bin/bash -c 'karvdm sessions' 2>&1") && fail "non-root listed sessions"
grep -q "Operation not permitted" <<<"$msg" || fail "non-root: $msg"
msg=$(on 1 "karvdm destroy 1234 2>&1") && fail "destroyed an unknown session"
grep -q "Invalid argument" <<<"$msg" || fail "unknown session: $msg"

# The mount registration, then both mounts (no wait for a disposition):
# each raises a mount event that the session answers.
on 1 "karvdm setdisp $S global mount" || fail "setdisp global mount"
on 1 "karvdm serve $S -c 2 > /tmp/$name.mount 2>&1 &"
for i in 2 1; do on $i "karvmount M:fs2 >/dev/null && mountpoint -q /mnt/fs2" || fail "mount fs2 on $i"; done
await1 10 "[ \$(grep -c '^event MOUNT ' /tmp/$name.mount) = 2 ]" || fail "mount events: $(on 1 "cat /tmp/$name.mount")"
on 1 "karvdm setdisp $S /mnt/fs2 create,remove,rename" || fail "setdisp fs2"
# One record per file system; only fs2's has events of the session.
[ "$(on 1 "karvdm disp $S" | cut -d' ' -f3- | sort | tr '\n' /)" = "events/events CREATE REMOVE RENAME/" ] ||
  fail "disp: $(on 1 "karvdm disp $S")"
# fs1 has no data management: nothing waits there.
timeout 10 "$nodes" exec "$name" 2 bash -c "touch /mnt/fs1/plain && rm /mnt/fs1/plain" ||
  fail "fs1 waited"

# Event lists: a file system's, set on node 2 and read on node 1, and set
# again through the session manager by a node that does not mount it; no
# list on a file system without data management.  (A file's list, never
# set, covers 3 types: below, once a file is made.)
on 2 "karvdm seteventlist $S /mnt/fs2 create,destroy,attribute" || fail "seteventlist"
[ "$(on 1 "karvdm eventlist $S /mnt/fs2")" = "23 CREATE ATTRIBUTE DESTROY" ] ||
  fail "eventlist: $(on 1 "karvdm eventlist $S /mnt/fs2")"
H=$(on 1 "karvdm handle /mnt/fs2") || fail "handle: $H"
on 2 "umount /mnt/fs2" || fail "umount fs2 on 2"
on 2 "karvdm seteventlist $S $H destroy" || fail "seteventlist through the session manager"
[ "$(on 2 "karvdm eventlist $S $H")" = "23 DESTROY" ] || fail "eventlist through the session manager"
[ "$(on 1 "karvdm eventlist $S /mnt/fs2")" = "23 DESTROY" ] || fail "node 1's descriptor kept the old list"
on 1 "karvdm serve $S -c 1 > /tmp/$name.mount 2>&1 &"
on 2 "karvmount M:fs2 >/dev/null && mountpoint -q /mnt/fs2" || fail "mount fs2 on 2 again"
msg=$(on 2 "karvdm seteventlist $S /mnt/fs1 create 2>&1") && fail "an event list on fs1"
grep -q "Operation not permitted" <<<"$msg" || fail "fs1 event list: $msg"

# Node 2's changes wait for node 1's answers.
on 1 "karvdm serve $S -c 3 > /tmp/$name.serve 2>&1 & echo \$! > /tmp/$name.pid"
on 2 "echo hi > /mnt/fs2/a && mv /mnt/fs2/a /mnt/fs2/b && rm /mnt/fs2/b" || fail "namespace changes on fs2"
await1 10 "[ \$(wc -l < /tmp/$name.serve) = 3 ]" || fail "serve: $(on 1 "cat /tmp/$name.serve")"
ev=$(on 1 "cut -d' ' -f2 /tmp/$name.serve | tr '\n' ' '")
[ "$ev" = "CREATE RENAME REMOVE " ] || fail "events: $ev"
grep -q 'RENAME .* name1 "a" name2 "b"' <<<"$(on 1 "cat /tmp/$name.serve")" || fail "rename names"

# An abort fails the operation with the application's error.
on 1 "karvdm serve $S abort 13 -c 1 > /tmp/$name.serve 2>&1 &"
msg=$(on 2 "touch /mnt/fs2/x 2>&1") && fail "aborted create succeeded"
grep -q "Permission denied" <<<"$msg" || fail "abort: $msg"
on 2 "[ ! -e /mnt/fs2/x ]" || fail "aborted create left x"

# A queued event keeps its session; an answered event is not answered again.
on 2 "touch /mnt/fs2/y > /tmp/$name.touch 2>&1 &"
await1 10 "karvdm events $S > /tmp/$name.ev && [ -s /tmp/$name.ev ]" || fail "no event for y"
msg=$(on 1 "karvdm destroy $S 2>&1") && fail "destroyed a session with an event"
grep -q "busy" <<<"$msg" || fail "destroy busy: $msg"
tok=$(on 1 "cut -d' ' -f4 /tmp/$name.ev")
on 1 "karvdm respond $S $tok continue" || fail "respond"
msg=$(on 1 "karvdm respond $S $tok continue 2>&1") && fail "answered twice"
grep -q "Invalid argument" <<<"$msg" || fail "second answer: $msg"
for _ in $(seq 1 50); do on 2 "[ -e /mnt/fs2/y ]" && break; sleep 0.1; done
on 2 "[ -e /mnt/fs2/y ]" || fail "y not made"

# A client that dies leaves its session; the event it was fetching goes to
# the next client.
on 1 "karvdm events $S -w > /dev/null 2>&1 & echo \$! > /tmp/$name.pid"
sleep 0.5
on 1 "kill \$(cat /tmp/$name.pid)"
on 2 "touch /mnt/fs2/z &"
[ "$(on 1 "karvdm resume $S hsm1")" = "$S" ] || fail "resume"
on 1 "karvdm serve $S -c 1 > /tmp/$name.serve 2>&1" &
wait $! || fail "serve after the client died"
grep -q 'CREATE .* name1 "z"' <<<"$(on 1 "cat /tmp/$name.serve")" || fail "z: $(on 1 "cat /tmp/$name.serve")"
[ "$(on 2 "karvdm eventlist $S /mnt/fs2/z")" = "3" ] || fail "a file's list: $(on 2 "karvdm eventlist $S /mnt/fs2/z")"

# An unanswered event: its operation fails at the response time-out, and
# the orphaned box comes back to the free list.
on 2 "vrctl setcfgvalue dmapiEventTimeout 1000 >/dev/null" || fail "vrctl"
msg=$(on 2 "touch /mnt/fs2/t 2>&1") && fail "unanswered create succeeded"
grep -q "Input/output error" <<<"$msg" || fail "time-out: $msg"
boxes() { on 2 "karvadm dump dmapi" | sed -n 's/.*Eventboxes available (total\/free):  //p'; }
b=$(boxes); [ "${b%/*}" != "${b#*/}" ] || fail "no orphan box: $b"
for _ in $(seq 1 40); do b=$(boxes); [ "${b%/*}" = "${b#*/}" ] && break; sleep 1; done
[ "${b%/*}" = "${b#*/}" ] || fail "the orphan's box did not come back: $b"
echo "dm.cluster: ok"
