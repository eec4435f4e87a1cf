#!/usr/bin/env bash
# Data-management attributes and managed regions on two real nodes with
# karvdm: attributes set on one node read on the other (the opaque ones
# too, and the list of them all with its length bound), a file's own
# event list, region limits, and a hierarchical-storage round trip: node
# 1 moves a file's bytes out, node 2's read waits for the data event that
# node 1 answers after writing them back invisibly, and node 2 reads the
# bytes, the file's times unchanged.  A write in a region raises its event,
# a read beside the regions none; an aborted event fails the read.  The
# daemon's own events: a destroyed file's (with the attribute the file
# system names), a file's new change time.
#   dm_region_test.sh SOURCE_DIR BUILD_DIR
. "$(dirname "$0")/dm_test_env.sh" "$1" "$2" dmr
await1() { local t=$1; shift; for _ in $(seq 1 $((t * 10))); do on 1 "$*" && return 0; sleep 0.1; done; return 1; }

dm_cluster_with_fs2
for i in 1 2; do on $i "karvmount M:fs2 >/dev/null && mountpoint -q /mnt/fs2" || fail "mount fs2 on $i"; done
S=$(on 1 "karvdm create hsm") || fail "create: $S"
on 2 "echo data > /mnt/fs2/f" || fail "write f"

# Attributes: set on node 1, read on node 2; an empty value removes one.
on 1 "karvdm setattr $S /mnt/fs2/f a x && karvdm setattr $S /mnt/fs2/f bb 123456789 &&
  karvdm setattr $S /mnt/fs2/f ccc 0123456789abcdef" || fail "setattr"
[ "$(on 2 "karvdm getattr $S /mnt/fs2/f bb")" = '9 "123456789"' ] || fail "getattr on 2"
[ "$(on 2 "karvdm attrs $S /mnt/fs2/f | tr '\n' /")" = \
  'a 1 "x"/bb 9 "123456789"/ccc 16 "0123456789abcdef"/' ] || fail "attrs: $(on 2 "karvdm attrs $S /mnt/fs2/f")"
# 3 x 31 + 26 bytes bound the list; one byte less holds nothing.
msg=$(on 2 "karvdm attrs $S /mnt/fs2/f -b 118 2>&1") && fail "attrs in 118 bytes"
grep -q "needs 119" <<<"$msg" || fail "attrs bound: $msg"
on 2 "karvdm attrs $S /mnt/fs2/f -b 119 >/dev/null" || fail "attrs in 119 bytes"
on 1 "karvdm setattr $S /mnt/fs2/f _ZELTQA1 x:01" || fail "opaque set"
[ "$(on 2 "karvdm getattr $S /mnt/fs2/f _ZELTQA1")" = '1 "\x01"' ] || fail "opaque get"
on 2 "karvdm attrs $S /mnt/fs2/f -b 151 | grep -q '_ZELTQA1 1'" || fail "attrs with the opaque one"
for bad in "_ZELTQA2 x:0101" "_ZELTQA2 x:02"; do
  msg=$(on 1 "karvdm setattr $S /mnt/fs2/f $bad 2>&1") && fail "opaque $bad set"
  grep -q "Argument list too long" <<<"$msg" || fail "opaque $bad: $msg"
done
long=$(head -c 1023 /dev/zero | tr '\0' v)
msg=$(on 1 "karvdm setattr $S /mnt/fs2/f big $long 2>&1") && fail "a 1023-byte value"
grep -q "Invalid argument" <<<"$msg" || fail "1023 bytes: $msg"
on 1 "karvdm setattr $S /mnt/fs2/f big ${long:1}" || fail "a 1022-byte value"
on 1 "karvdm setattr $S /mnt/fs2/f bb ''" || fail "remove by an empty value"
msg=$(on 2 "karvdm getattr $S /mnt/fs2/f bb 2>&1") && fail "removed attribute read"
grep -q "No such file" <<<"$msg" || fail "removed: $msg"
on 2 "karvdm rmattr $S /mnt/fs2/f big && karvdm rmattr $S /mnt/fs2/f _ZELTQA1" || fail "rmattr"
[ "$(on 1 "karvdm attrs $S /mnt/fs2/f | cut -d' ' -f1 | tr '\n' ' '")" = "a ccc " ] || fail "after removals"
msg=$(on 2 "su nobody -s /bin/bash -c 'karvdm getattr $S /mnt/fs2/f a' 2>&1") && fail "nobody read an attribute"
grep -q "Operation not permitted" <<<"$msg" || fail "nobody: $msg"

# A file's own event list; its data events follow its regions.
on 1 "karvdm seteventlist $S /mnt/fs2/f destroy,attribute" || fail "file eventlist"
[ "$(on 2 "karvdm eventlist $S /mnt/fs2/f")" = "23 ATTRIBUTE DESTROY" ] ||
  fail "file eventlist: $(on 2 "karvdm eventlist $S /mnt/fs2/f")"
on 1 "karvdm seteventlist $S /mnt/fs2/f none" || fail "empty eventlist"
[ "$(on 2 "karvdm eventlist $S /mnt/fs2/f")" = "23" ] || fail "empty list"

# Regions: limits, kinds, a buffer too small.
many=$(for i in $(seq 0 32); do printf '%d:1:r ' $((i * 10)); done)
msg=$(on 1 "karvdm setregion $S /mnt/fs2/f $many 2>&1") && fail "33 regions"
grep -q "Argument list too long" <<<"$msg" || fail "33 regions: $msg"
on 1 "karvdm setregion $S /mnt/fs2/f 0:10:r 100:0:t" || fail "setregion"
[ "$(on 2 "karvdm regions $S /mnt/fs2/f | tr '\n' ' '")" = "0:10:r 100:0:t " ] || fail "regions"
[ "$(on 2 "karvdm eventlist $S /mnt/fs2/f")" = "23 READ TRUNCATE" ] || fail "region events"
msg=$(on 2 "karvdm regions $S /mnt/fs2/f -n 1 2>&1") && fail "2 regions in 1"
grep -q "needs 2" <<<"$msg" || fail "small region buffer: $msg"
msg=$(on 1 "karvdm setregion $S /mnt/fs2/f -1:10:r 2>&1") && fail "negative offset"
[ "$(on 2 "karvdm attrs $S /mnt/fs2/f | cut -d' ' -f1 | tr '\n' ' '")" = "a ccc " ] || fail "regions hid the attributes"
on 1 "karvdm setregion $S /mnt/fs2/f" || fail "clear regions"
[ -z "$(on 2 "karvdm regions $S /mnt/fs2/f")" ] || fail "regions left"
[ "$(on 1 "karvdm attrs $S /mnt/fs2/f | cut -d' ' -f1 | tr '\n' ' '")" = "a ccc " ] || fail "clearing regions lost the attributes"

# The round trip: node 1 migrates m, node 2's read brings it back.
on 1 "karvdm setdisp $S /mnt/fs2 read,write,truncate" || fail "setdisp data events"
on 2 "head -c 300000 /dev/urandom > /mnt/fs2/m && md5sum < /mnt/fs2/m > /tmp/$name.sum && stat -c %Y /mnt/fs2/m > /tmp/$name.mtime" ||
  fail "write m"
on 1 "mkdir -p /tmp/$name.store && karvdm migrate $S /mnt/fs2/m /tmp/$name.store" || fail "migrate"
[ "$(on 1 "karvdm regions $S /mnt/fs2/m")" = "0:0:rwt" ] || fail "migrated regions"
[ "$(on 1 "karvdm readinvis $S /mnt/fs2/m 0 300000 | tr -d '\0' | wc -c")" = 0 ] || fail "migrated bytes left"
on 1 "karvdm hsm $S /tmp/$name.store -c 1 > /tmp/$name.hsm 2>&1 &"
on 2 "md5sum < /mnt/fs2/m | cmp -s - /tmp/$name.sum" || fail "node 2 read other bytes"
grep -q "event READ .* handle h:[0-9a-f]* offset 0" <<<"$(on 1 "cat /tmp/$name.hsm")" ||
  fail "hsm: $(on 1 "cat /tmp/$name.hsm")"
[ -z "$(on 2 "karvdm regions $S /mnt/fs2/m")" ] || fail "regions after the restore"
on 2 "[ \$(stat -c %Y /mnt/fs2/m) = \$(cat /tmp/$name.mtime) ]" || fail "the invisible write changed the time"

# A write in a region raises its event; a read beside the regions none.
on 1 "karvdm setregion $S /mnt/fs2/m 0:4096:w 8192:4096:r" || fail "setregion m"
timeout 20 "$nodes" exec "$name" 2 bash -c "dd if=/mnt/fs2/m of=/dev/null bs=4096 skip=4 count=4 status=none" ||
  fail "a read beside the regions waited"
on 1 "karvdm serve $S -c 1 > /tmp/$name.serve 2>&1 &"
on 2 "printf abc | dd of=/mnt/fs2/m bs=3 count=1 seek=100 oflag=seek_bytes conv=notrunc status=none" || fail "write in the region"
await1 10 "grep -q 'event WRITE .* offset 100 length 3' /tmp/$name.serve" ||
  fail "write event: $(on 1 "cat /tmp/$name.serve")"
# An abort fails the read with the application's error.
on 1 "karvdm serve $S abort 5 -c 1 > /tmp/$name.serve 2>&1 &"
msg=$(on 2 "dd if=/mnt/fs2/m of=/dev/null bs=4096 skip=2 count=1 status=none 2>&1") && fail "aborted read"
grep -q "Input/output error" <<<"$msg" || fail "aborted read: $msg"
on 1 "karvdm setregion $S /mnt/fs2/m" || fail "clear m"
# A file destroyed on node 2 raises the destroy event its file system's
# list asks for; one with its own list without it raises none.
on 1 "karvdm setdisp $S /mnt/fs2 read,write,truncate,destroy && karvdm seteventlist $S /mnt/fs2 destroy" ||
  fail "destroy disposition"
on 2 "touch /mnt/fs2/keep /mnt/fs2/gone" || fail "touch"
on 1 "karvdm seteventlist $S /mnt/fs2/keep create" || fail "keep's list"
H=$(on 2 "karvdm handle /mnt/fs2/gone") || fail "handle gone"
on 2 "rm /mnt/fs2/keep /mnt/fs2/gone" || fail "rm"
on 1 "timeout 10 karvdm events $S -w > /tmp/$name.ev" || fail "no destroy event"
sleep 1
on 1 "karvdm events $S >> /tmp/$name.ev 2>/dev/null || true"
ev=$(on 1 "cat /tmp/$name.ev")
[ "$(wc -l <<<"$ev")" = 1 ] && grep -q "^event DESTROY .* handle $H\$" <<<"$ev" ||
  fail "destroy events (gone is $H): $ev"
# Destroy events that carry the attribute the file system names (set from
# either node): the file's value, an empty one when the file lacks it, an
# opaque attribute's byte; none once turned off.
on 1 "rm -f /tmp/$name.rd" && on 2 "karvdm retdestroy $S /mnt/fs2 a" || fail "retdestroy a"
on 2 "touch /mnt/fs2/g1 /mnt/fs2/g2 /mnt/fs2/g3 /mnt/fs2/g4" || fail "touch g"
on 1 "karvdm setattr $S /mnt/fs2/g1 a bye && karvdm setattr $S /mnt/fs2/g3 _ZELTQA2 x:01" ||
  fail "g attributes"
on 2 "rm /mnt/fs2/g1 /mnt/fs2/g2" || fail "rm g1 g2"
await1 10 "karvdm events $S >> /tmp/$name.rd 2>/dev/null; [ \$(wc -l < /tmp/$name.rd) -ge 2 ]" ||
  fail "return-on-destroy events: $(on 1 "cat /tmp/$name.rd")"
on 1 "karvdm retdestroy $S /mnt/fs2 _ZELTQA2" || fail "retdestroy _ZELTQA2"
on 2 "rm /mnt/fs2/g3" || fail "rm g3"
await1 10 "karvdm events $S >> /tmp/$name.rd 2>/dev/null; [ \$(wc -l < /tmp/$name.rd) -ge 3 ]" ||
  fail "opaque destroy event: $(on 1 "cat /tmp/$name.rd")"
on 2 "karvdm retdestroy $S /mnt/fs2 off && rm /mnt/fs2/g4" || fail "retdestroy off"
await1 10 "karvdm events $S >> /tmp/$name.rd 2>/dev/null; [ \$(wc -l < /tmp/$name.rd) -ge 4 ]" ||
  fail "destroy event after off: $(on 1 "cat /tmp/$name.rd")"
ev=$(on 1 "cat /tmp/$name.rd")
[ "$(grep -c '^event DESTROY .* attr a "bye"$' <<<"$ev")" = 1 ] &&
  [ "$(grep -c '^event DESTROY .* attr a ""$' <<<"$ev")" = 1 ] &&
  [ "$(sed -n 3p <<<"$ev" | grep -c 'attr _ZELTQA2 "\\x01"$')" = 1 ] &&
  [ "$(sed -n 4p <<<"$ev" | grep -c ' attr ')" = 0 ] || fail "return-on-destroy: $ev"
# A change time the daemon sets for a truncation on node 2 raises the
# attribute event, which names the file.
on 1 "karvdm setdisp $S /mnt/fs2 read,write,truncate,destroy,attribute &&
  karvdm seteventlist $S /mnt/fs2 attribute" || fail "attribute disposition"
on 2 "echo abcdef > /mnt/fs2/t" || fail "write t"
H=$(on 2 "karvdm handle /mnt/fs2/t") || fail "handle t"
sleep 1
on 1 "karvdm events $S > /dev/null 2>&1 || true"
on 2 "truncate -s 2 /mnt/fs2/t" || fail "truncate t"
on 1 "timeout 10 karvdm events $S -w > /tmp/$name.ev" || fail "no attribute event"
ev=$(on 1 "cat /tmp/$name.ev")
grep -q "^event ATTRIBUTE .* node 2 handle $H\$" <<<"$ev" || fail "attribute events (t is $H): $ev"

# File attributes set on node 1, as stat sees them on node 2 and at once
# on node 1, whose kernel had just looked at the file; a change time given
# wins over the data-management time.
on 1 "stat /mnt/fs2/f >/dev/null" || fail "stat f"
on 1 "karvdm setfileattr $S /mnt/fs2/f mode=640 uid=3001 gid=3002 atime=1000000000 mtime=1100000000 dtime=1200000000" ||
  fail "setfileattr"
for i in 2 1; do
  [ "$(on $i "stat -c '%a %u %g %X %Y %Z' /mnt/fs2/f")" = "640 3001 3002 1000000000 1100000000 1200000000" ] ||
    fail "fileattr on $i: $(on $i "stat -c '%a %u %g %X %Y %Z' /mnt/fs2/f")"
done
on 2 "karvdm setfileattr $S /mnt/fs2/f ctime=1300000000 dtime=1400000000" || fail "setfileattr ctime"
for i in 1 2; do
  [ "$(on $i "stat -c '%Z %a %u' /mnt/fs2/f")" = "1300000000 640 3001" ] ||
    fail "ctime on $i: $(on $i "stat -c '%Z %a %u' /mnt/fs2/f")"
done
msg=$(on 1 "karvdm setfileattr $S /mnt/fs2/f size=0 2>&1") && fail "an unknown attribute"

# A set call while another node's data-shipping episode keeps the file:
# node 1 is its metanode and keeps that role, so node 2's calls are
# carried out there (every node sees what they set) while the episode
# runs, and the episode ends cleanly.  (The episode runs apart: started in
# the foreground, it would be over before the calls.)
on 1 "head -c 600000 /dev/urandom > /mnt/fs2/ds && setsid -f bash -c 'karvds /mnt/fs2/ds 1 262144 2 -- \"sleep 12\" \
  > /tmp/$name.ds 2>&1' </dev/null >/dev/null 2>&1" || fail "episode"
await1 10 "grep -q 'start rc=0' /tmp/$name.ds" || fail "episode start: $(on 1 "cat /tmp/$name.ds")"
out=$(on 2 "timeout 20 karvdm setattr $S /mnt/fs2/ds shp yes && timeout 20 karvdm setregion $S /mnt/fs2/ds 0:4096:w &&
  timeout 20 karvdm seteventlist $S /mnt/fs2/ds destroy && timeout 20 karvdm setfileattr $S /mnt/fs2/ds mode=604 &&
  timeout 20 karvdm allocinfo /mnt/fs2/ds" 2>&1) || fail "set calls during the episode: $out"
[ "$out" = "resident 0 600000" ] || fail "allocinfo during the episode: $out"
on 1 "! grep -q 'stop rc=' /tmp/$name.ds" || fail "the calls waited for the episode's end"
view() {
  on $1 "karvdm getattr $S /mnt/fs2/ds shp; karvdm regions $S /mnt/fs2/ds; karvdm eventlist $S /mnt/fs2/ds;
    stat -c %a /mnt/fs2/ds" | tr '\n' /
}
# The next stat on either node shows the mode, node 2's kernel having
# looked the file up for the calls.
for i in 2 1; do
  [ "$(view $i)" = '3 "yes"/0:4096:w/23 WRITE DESTROY/604/' ] || fail "node $i after the shipped calls: $(view $i)"
done
await1 20 "grep -q 'stop rc=' /tmp/$name.ds" || fail "episode end: $(on 1 "cat /tmp/$name.ds")"
on 1 "grep -q 'stop rc=0 ' /tmp/$name.ds" || fail "the episode was broken: $(on 1 "cat /tmp/$name.ds")"
[ "$(view 2)" = '3 "yes"/0:4096:w/23 WRITE DESTROY/604/' ] || fail "node 2 after the episode: $(view 2)"

# A waiter killed while it waits takes no event: the next caller gets it.
on 1 "karvdm setdisp $S /mnt/fs2 postcreate && karvdm seteventlist $S /mnt/fs2 postcreate" || fail "postcreate"
on 1 "setsid bash -c 'karvdm events $S -w > /dev/null 2>&1 & echo \$! > /tmp/$name.w' </dev/null >/dev/null 2>&1" ||
  fail "waiter"
await1 10 "karvadm dump waiters | grep -q 'DM Get events handler'" || fail "no waiter"
on 1 "kill \$(cat /tmp/$name.w)"
on 2 "touch /mnt/fs2/after-kill" || fail "touch after the kill"
await1 10 "karvdm events $S > /tmp/$name.ev 2>/dev/null" || fail "the event went with the killed waiter"
grep -q '^event POSTCREATE .* name1 "after-kill"' <<<"$(on 1 "cat /tmp/$name.ev")" ||
  fail "after the kill: $(on 1 "cat /tmp/$name.ev")"
echo "dm.regions: ok"
