#!/usr/bin/env bash
# User events and rights asked without wait on two real nodes with karvdm:
# a message that node 2 sends reaches the session on node 1 (asynchronous:
# the sender goes on; synchronous: it waits for the answer, and an abort
# fails it with the answer's error); an event moved to another session is
# answered from there; a user event that a session creates is outstanding
# at once and its token holds rights.  A right asked without wait takes the
# file's data-management token back from a node that holds it unused, and
# fails at once while a right on another node uses it.
#   dm_user_test.sh SOURCE_DIR BUILD_DIR
. "$(dirname "$0")/dm_test_env.sh" "$1" "$2" dmu
expect_err() {   # node, command, error text
  local msg
  msg=$(on "$1" "$2 2>&1") && fail "$2 on $1 succeeded"
  grep -q "$3" <<<"$msg" || fail "$2 on $1: $msg"
}
tokenOf() { sed -n 's/^event USER token \([0-9a-f-]*\) .*/\1/p' <<<"$1"; }

dm_cluster_with_fs2
for i in 1 2; do on $i "karvmount M:fs2 >/dev/null && mountpoint -q /mnt/fs2" || fail "mount fs2 on $i"; done
S=$(on 1 "karvdm create hsm") && S2=$(on 1 "karvdm create helper") || fail "sessions"

# Bad input: an unknown session, an unknown kind, a message over 4096 bytes.
expect_err 2 "karvdm sendmsg 1234 async x" "Invalid argument"
expect_err 2 "karvdm sendmsg $S maybe x" "Usage"
big=$(head -c 4097 /dev/zero | tr '\0' m)
expect_err 2 "karvdm sendmsg $S async $big" "Argument list too long"
expect_err 1 "karvdm userevent $S $big" "Argument list too long"
expect_err 2 "su nobody -s /bin/bash -c 'karvdm sendmsg $S async x'" "Operation not permitted"

# Asynchronous: fetched once, with no token to answer.
on 2 "karvdm sendmsg $S async hello" || fail "async sendmsg"
ev=$(on 1 "timeout 10 karvdm events $S -w") || fail "no async user event"
[ "$ev" = 'event USER token 0-1 node 2 msg "hello"' ] || fail "async user event: $ev"
[ -z "$(on 1 "karvdm tokens $S")" ] || fail "an async user event left outstanding"

# Synchronous: the sender waits until the session that has the event now
# answers; the answer's abort is the sender's error.
send() { on 2 "(karvdm sendmsg $S sync $1; echo rc=\$?) > /tmp/$name.send 2>&1 &"; }
sent() { for _ in $(seq 1 100); do on 2 "grep -q rc= /tmp/$name.send" && return 0; sleep 0.1; done; return 1; }
send please
ev=$(on 1 "timeout 10 karvdm events $S -w") || fail "no sync user event"
T=$(tokenOf "$ev")
[ -n "$T" ] && [ "$ev" = "event USER token $T node 2 msg \"please\"" ] || fail "sync user event: $ev"
[ "$(on 1 "karvdm moveevent $S $T $S2")" = "$T" ] || fail "moveevent"
[ -z "$(on 1 "karvdm tokens $S")" ] && [ "$(on 1 "karvdm tokens $S2")" = "$T" ] ||
  fail "tokens after the move: $(on 1 "karvdm tokens $S; karvdm tokens $S2")"
expect_err 1 "karvdm respond $S $T continue" "Invalid argument"
expect_err 1 "karvdm moveevent $S $T $S2" "No such file"
on 2 "[ ! -s /tmp/$name.send ]" || fail "the sync sender went on unanswered: $(on 2 "cat /tmp/$name.send")"
on 1 "karvdm respond $S2 $T abort 5" || fail "respond from the new session"
sent || fail "the sync sender still waits after the answer"
grep -q "Input/output error" <<<"$(on 2 "cat /tmp/$name.send")" && on 2 "grep -qx rc=1 /tmp/$name.send" ||
  fail "aborted sync message: $(on 2 "cat /tmp/$name.send")"
send again
ev=$(on 1 "timeout 10 karvdm events $S -w") && T=$(tokenOf "$ev") || fail "second sync user event"
on 1 "karvdm respond $S $T continue" && sent && on 2 "grep -qx rc=0 /tmp/$name.send" ||
  fail "answered sync message: $(on 2 "cat /tmp/$name.send")"

# A session's own user event: outstanding at once, never fetched.
U=$(on 1 "karvdm userevent $S mine") || fail "userevent: $U"
[ "$(on 1 "karvdm tokens $S")" = "$U" ] || fail "tokens with the created event"
expect_err 1 "karvdm events $S" "Resource temporarily unavailable"

# Rights without wait.  Node 2 wrote y and holds its data-management token
# unused: node 1 takes it back.
on 2 "echo y > /mnt/fs2/y" && HY=$(on 2 "karvdm handle /mnt/fs2/y") || fail "y"
r1="karvdm right $S $HY $U"
on 1 "$r1 request shared" || fail "a right without wait while node 2 holds the token unused"
[ "$(on 1 "$r1 query")" = shared ] && on 1 "$r1 release" || fail "query and release on 1"
# A right on node 2 uses it: node 1 is refused at once, and gets it once
# node 2 lets it go.
S3=$(on 2 "karvdm create two") && U3=$(on 2 "karvdm userevent $S3 two") || fail "session on 2"
r2="karvdm right $S3 $HY $U3"
on 2 "$r2 request excl wait" || fail "exclusive right on 2"
expect_err 1 "timeout 10 $r1 request shared" "Resource temporarily unavailable"
on 2 "$r2 release" || fail "release on 2"
on 1 "$r1 request excl" || fail "a right without wait after node 2 released"
expect_err 2 "timeout 10 $r2 request shared" "Resource temporarily unavailable"
# The answer gives the right up; node 2 then gets it without wait, and its
# writes go on.
on 1 "karvdm respond $S $U continue" || fail "respond the created event"
on 2 "$r2 request shared && $r2 release && karvdm respond $S3 $U3 continue" ||
  fail "a right without wait on 2 after the answer"
on 2 "echo more >> /mnt/fs2/y" && [ "$(on 1 "cat /mnt/fs2/y")" = "y
more" ] || fail "y after the rights"
echo "dm.userevents: ok"
