#!/usr/bin/env bash
# Rights of event tokens on two real nodes with karvdm: a right taken on
# the session's node (node 1) decides the calls that name the token on
# node 2, and every later change of it (upgrade, downgrade, release, the
# event's answer) reaches node 2's cache; an exclusive right holds off
# node 2's writes.  The close event comes with the last close in the
# cluster only.  A node that mounts after the attribute of destroy events
# was named learns it from the manager.
#   dm_rights_test.sh SOURCE_DIR BUILD_DIR
. "$(dirname "$0")/dm_test_env.sh" "$1" "$2" dmt
await1() { local t=$1; shift; for _ in $(seq 1 $((t * 10))); do on 1 "$*" && return 0; sleep 0.1; done; return 1; }
expect_err() {   # node, command, error text
  local msg
  msg=$(on "$1" "$2 2>&1") && fail "line ${BASH_LINENO[0]}: $2 on $1 succeeded"
  grep -q "$3" <<<"$msg" || fail "line ${BASH_LINENO[0]}: $2 on $1: $msg"
}

dm_cluster_with_fs2
on 1 "karvmount M:fs2 >/dev/null && mountpoint -q /mnt/fs2" || fail "mount fs2 on 1"
S=$(on 1 "karvdm create hsm") || fail "create: $S"
# Named while node 2 has not mounted: node 2 learns it with its mount.
on 1 "karvdm retdestroy $S /mnt/fs2 keep" || fail "retdestroy"
on 2 "karvmount M:fs2 >/dev/null && mountpoint -q /mnt/fs2" || fail "mount fs2 on 2"
on 1 "karvdm setdisp $S /mnt/fs2 destroy && karvdm seteventlist $S /mnt/fs2 destroy" ||
  fail "destroy disposition"
on 2 "touch /mnt/fs2/x" && on 1 "karvdm setattr $S /mnt/fs2/x keep v1" || fail "x"
on 2 "rm /mnt/fs2/x" || fail "rm x"
on 1 "timeout 10 karvdm events $S -w > /tmp/$name.ev" || fail "no destroy event"
grep -q '^event DESTROY .* node 2 .* attr keep "v1"$' <<<"$(on 1 "cat /tmp/$name.ev")" ||
  fail "destroy on the later mount: $(on 1 "cat /tmp/$name.ev")"
on 1 "karvdm retdestroy $S /mnt/fs2 off && karvdm seteventlist $S /mnt/fs2 none" || fail "off"

# A read of r on node 2 waits for its event; node 1 holds the event.
on 2 "echo data > /mnt/fs2/r && echo w > /mnt/fs2/w && echo z > /mnt/fs2/z" || fail "write r"
on 1 "karvdm setattr $S /mnt/fs2/r a 1 && karvdm setdisp $S /mnt/fs2 read &&
  karvdm setregion $S /mnt/fs2/r 0:0:r" || fail "region r"
on 2 "cat /mnt/fs2/r > /tmp/$name.cat 2>&1 &"
on 1 "timeout 10 karvdm events $S -w > /tmp/$name.ev" || fail "no read event"
T=$(on 1 "sed -n 's/^event READ token \([0-9a-f-]*\) .*/\1/p' /tmp/$name.ev")
[ -n "$T" ] || fail "read event: $(on 1 "cat /tmp/$name.ev")"
# Calls name r by its handle: a path would wait, as any look-up of r does
# while an exclusive right is held.
HR=$(on 1 "sed -n 's/^event READ .* handle \(h:[0-9a-f]*\) .*/\1/p' /tmp/$name.ev")
HW=$(on 2 "karvdm handle /mnt/fs2/w") && HZ=$(on 2 "karvdm handle /mnt/fs2/z") || fail "handles"
r="karvdm right $S $HR $T"

# Bad input first: no right held, an unknown token, another session.
expect_err 2 "karvdm getattr $S $HR a -t $T" "Permission denied"
expect_err 1 "$r query" "No such file"
expect_err 1 "$r release" "Permission denied"
expect_err 1 "$r upgrade" "Invalid argument"
expect_err 1 "karvdm right $S $HR 1-2 request shared" "Invalid argument"
S2=$(on 2 "karvdm create other") || fail "create on 2"
expect_err 2 "karvdm right $S2 $HR $T request shared" "Invalid argument"
expect_err 2 "su nobody -s /bin/bash -c '$r query'" "Operation not permitted"

# Shared: node 2 reads with the token, cannot write; an exclusive request
# that would wait is refused.
on 1 "$r request shared wait" || fail "request shared"
[ "$(on 1 "$r query")" = shared ] || fail "query shared"
[ "$(on 2 "karvdm getattr $S $HR a -t $T")" = '1 "1"' ] || fail "getattr with the right on 2"
expect_err 2 "karvdm setattr $S $HR a 2 -t $T" "Permission denied"
expect_err 1 "$r request excl wait" "Permission denied"
# Upgraded on node 1: node 2's cached right follows.
on 1 "$r upgrade" || fail "upgrade"
on 2 "karvdm setattr $S $HR a 2 -t $T" || fail "setattr with the exclusive right on 2"
# While it is held, node 2's writes of r wait; node 2's other files do not.
on 2 "echo more >> /mnt/fs2/w" || fail "w written"
on 2 "(echo more >> /mnt/fs2/r; echo done > /tmp/$name.wr) &"
sleep 2
on 2 "[ ! -e /tmp/$name.wr ]" || fail "a write went past the exclusive right"
# Back to shared (by request), then released: node 2 follows each step.
on 1 "$r request shared" || fail "downgrade by request"
expect_err 2 "karvdm setattr $S $HR a 3 -t $T" "Permission denied"
on 1 "$r release" || fail "release"
expect_err 2 "karvdm getattr $S $HR a -t $T" "Permission denied"
for _ in $(seq 1 100); do on 2 "[ -e /tmp/$name.wr ]" && break; sleep 0.1; done
on 2 "[ -e /tmp/$name.wr ]" || fail "the write did not go on after the release"
# Three rights on one token; the answer releases them all.
on 1 "karvdm right $S $HZ $T request shared wait && karvdm right $S $HW $T request shared wait &&
  $r request excl wait && karvdm right $S $HZ $T release" || fail "rights again"
[ "$(on 1 "$r query; karvdm right $S $HW $T query")" = "excl
shared" ] || fail "the rights after the first went"
on 2 "karvdm getattr $S $HR a -t $T >/dev/null" || fail "cached again"
on 1 "karvdm setregion $S $HR -t $T && karvdm respond $S $T continue" || fail "respond"
expect_err 2 "karvdm getattr $S $HR a -t $T" "Invalid argument"
# The read went on with the answer, after the write that the right held.
got() { on 2 "tr '\n' ' ' < /tmp/$name.cat"; }
for _ in $(seq 1 100); do [ "$(got)" = "data more " ] && break; sleep 0.1; done
[ "$(got)" = "data more " ] || fail "the read: $(got)"
on 2 "echo again >> /mnt/fs2/r" || fail "a write after the answer"

# The close event: none while node 2 still has c open, one at its close.
on 1 "karvdm setdisp $S /mnt/fs2 close && karvdm seteventlist $S /mnt/fs2 close" ||
  fail "close disposition"
on 2 "echo c > /mnt/fs2/c"
H=$(on 2 "karvdm handle /mnt/fs2/c") || fail "handle c"
sleep 1
on 1 "karvdm events $S > /dev/null 2>&1 || true"
on 2 "(exec 3</mnt/fs2/c; sleep 3) > /dev/null 2>&1 &"
sleep 0.5
on 1 "cat /mnt/fs2/c > /dev/null" || fail "read c on 1"
sleep 1
ev=$(on 1 "karvdm events $S 2>/dev/null || true")
[ -z "$ev" ] || fail "a close event while node 2 has c open: $ev"
on 1 "timeout 10 karvdm events $S -w > /tmp/$name.ev" || fail "no close event"
ev=$(on 1 "cat /tmp/$name.ev")
[ "$(wc -l <<<"$ev")" = 1 ] && grep -q "^event CLOSE .* node 2 handle $H\$" <<<"$ev" ||
  fail "close events (c is $H): $ev"
# A forced unmount on the session's node gives up the rights on the file
# system, and node 2's cache follows.
on 1 "karvdm setdisp $S /mnt/fs2 read && karvdm setregion $S $HR 0:0:r" || fail "region r again"
on 2 "cat /mnt/fs2/r > /tmp/$name.cat 2>&1 &"
on 1 "timeout 10 karvdm events $S -w > /tmp/$name.ev" || fail "no second read event"
T=$(on 1 "sed -n 's/^event READ token \([0-9a-f-]*\) .*/\1/p' /tmp/$name.ev")
on 1 "karvdm right $S $HR $T request shared wait" || fail "right before the unmount"
on 2 "karvdm getattr $S $HR a -t $T >/dev/null" || fail "cached before the unmount"
# A plain unmount is refused while the right is held, as Linux refuses one
# of a mount in use; the forced one ends the mount (Linux still says that
# the target was busy, as for a mount with open files).
msg=$(on 1 "cd / && umount /mnt/fs2 2>&1") && fail "a plain unmount with a right held"
grep -q "target is busy" <<<"$msg" || fail "plain unmount: $msg"
on 1 "mountpoint -q /mnt/fs2 && ls /mnt/fs2 >/dev/null" || fail "the refused unmount left fs2 unusable"
on 1 "cd / && { umount -f /mnt/fs2 2>/dev/null || true; } &&
  for _ in \$(seq 1 50); do mountpoint -q /mnt/fs2 || exit 0; sleep 0.1; done; exit 1" || fail "forced unmount"
# The kernel has ended the mount; the daemon gives the rights up at its own
# unmount, after its sync (on a busy machine some seconds later).
await_refused() {
  local end=$((SECONDS + 60))
  while on "$1" "$2" >/dev/null 2>&1 && [ $SECONDS -lt $end ]; do sleep 0.2; done
}
await_refused 2 "karvdm getattr $S $HR a -t $T"
expect_err 2 "karvdm getattr $S $HR a -t $T" "Permission denied"
on 1 "karvdm respond $S $T continue" || fail "respond after the unmount"
# Once the right is released, a plain unmount goes through.
on 1 "karvmount M:fs2 > /dev/null && mountpoint -q /mnt/fs2" || fail "mount fs2 again"
on 2 "cat /mnt/fs2/r > /tmp/$name.cat 2>&1 &"
on 1 "timeout 10 karvdm events $S -w > /tmp/$name.ev" || fail "no third read event"
Ts=$(on 1 "sed -n 's/^event READ token \([0-9a-f-]*\) .*/\1/p' /tmp/$name.ev")
T=$(head -1 <<<"$Ts")
on 1 "karvdm right $S $HR $T request shared wait" || fail "right again"
on 1 "cd / && ! umount /mnt/fs2 2>/dev/null" || fail "a plain unmount with the right held again"
on 1 "karvdm right $S $HR $T release" || fail "release"
on 1 "cd / && umount /mnt/fs2 && ! mountpoint -q /mnt/fs2" || fail "plain unmount after the release"
for T in $Ts; do on 1 "karvdm respond $S $T continue" || fail "respond the third read"; done
echo "dm.rights: ok"
