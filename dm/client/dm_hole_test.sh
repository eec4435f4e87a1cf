#!/usr/bin/env bash
# Holes, unmount events and the mount event's answer on two real nodes
# with karvdm: node 1 probes and punches a range of a file node 2 wrote,
# both nodes read zeros there and the rest as written, the file system's
# used space falls by the whole blocks, and a read of the punched range in
# a managed region raises its event.  Node 2's unmount raises the
# pre-unmount and unmount events; a mount event that the session aborts
# fails the mount with the application's error.
#   dm_hole_test.sh SOURCE_DIR BUILD_DIR
. "$(dirname "$0")/dm_test_env.sh" "$1" "$2" dmh
await1() { local t=$1; shift; for _ in $(seq 1 $((t * 10))); do on 1 "$*" && return 0; sleep 0.1; done; return 1; }

dm_cluster_with_fs2
S=$(on 1 "karvdm create holes") || fail "create: $S"
on 1 "karvdm setdisp $S global mount && karvdm serve $S -c 2 > /tmp/$name.mt 2>&1 &"
for i in 1 2; do on $i "karvmount M:fs2 >/dev/null && mountpoint -q /mnt/fs2" || fail "mount fs2 on $i"; done
on 2 "echo > /mnt/fs2/h" && bs=$(on 2 "stat -c %o /mnt/fs2/h") || fail "block size"
used() { on 1 "df -B1 --output=used /mnt/fs2 | tail -1"; }
# df counts another node's new space once that node has told the manager.
awaitUsed() { for _ in $(seq 1 600); do [ $($1) -ge $2 ] && return 0; sleep 0.1; done; return 1; }
grown() { echo $(($(used) - base)); }
freed() { echo $((before - $(used))); }
base=$(used)
on 2 "head -c $((6 * bs)) /dev/urandom > /mnt/fs2/h && sync /mnt/fs2/h && cp /mnt/fs2/h /tmp/$name.want &&
  dd if=/dev/zero of=/tmp/$name.want bs=$((bs / 2)) seek=1 count=6 conv=notrunc status=none" || fail "write h"
awaitUsed grown $((6 * bs)) || fail "df used $base before h, $(used) after"
before=$(used)

# The probe answers the whole blocks of a range; a range inside the file
# without one leaves no hole.
for c in "$((bs / 2)) $((3 * bs)):$bs $((2 * bs))" "0 0:0 0" "$((bs + 1)) $((9 * bs)):$((2 * bs)) 0" \
         "$((bs / 2)) $bs:" "-1 $bs:"; do
  got=$(on 1 "karvdm probehole $S /mnt/fs2/h ${c%%:*} 2>&1") || got=error
  [ "$got" = "${c#*:}" ] || [ -z "${c#*:}" -a "$got" = error ] || fail "probehole ${c%%:*}: $got"
done
msg=$(on 1 "karvdm punchhole $S /mnt/fs2 0 $bs 2>&1") && fail "a directory punched"
grep -q "Invalid argument" <<<"$msg" || fail "directory punch: $msg"
msg=$(on 1 "karvdm punchhole $S /mnt/fs2/h -1 $bs 2>&1") && fail "a negative offset punched"

# The punch: zeros on both nodes, the two whole blocks given back.
on 1 "karvdm punchhole $S /mnt/fs2/h $((bs / 2)) $((3 * bs))" || fail "punchhole"
for i in 1 2; do
  on $i "cmp -s /mnt/fs2/h /tmp/$name.want" || on 2 "cmp /mnt/fs2/h /tmp/$name.want" ||
    fail "node $i reads other bytes"
done
on 2 "[ \$(stat -c %s /mnt/fs2/h) = $((6 * bs)) ]" || fail "the punch changed the size"
awaitUsed freed $((2 * bs)) || fail "df used $before before, $(used) after"
on 1 "karvdm allocinfo /mnt/fs2/h | grep -q '^hole $bs $((2 * bs))'" ||
  fail "allocinfo: $(on 1 "karvdm allocinfo /mnt/fs2/h")"

# A read of the punched range in a managed region raises the event.
on 1 "karvdm setdisp $S /mnt/fs2 read && karvdm setregion $S /mnt/fs2/h $bs:$((2 * bs)):r" || fail "region"
on 1 "karvdm serve $S -c 1 > /tmp/$name.serve 2>&1 &"
on 2 "dd if=/mnt/fs2/h bs=$bs skip=1 count=1 status=none | tr -d '\0' | wc -c" | grep -qx 0 ||
  fail "read of the hole"
await1 10 "grep -q 'event READ .* offset $bs ' /tmp/$name.serve" || fail "read event: $(on 1 "cat /tmp/$name.serve")"
on 1 "karvdm setregion $S /mnt/fs2/h" || fail "clear region"

# Node 2's unmount: the pre-unmount, then the unmount event.
on 1 "karvdm setdisp $S /mnt/fs2 read,preunmount,unmount && karvdm serve $S -c 2 > /tmp/$name.um 2>&1 &"
on 2 "umount /mnt/fs2" || fail "umount on 2"
await1 20 "[ \$(grep -c '^event' /tmp/$name.um) = 2 ]" || fail "unmount events: $(on 1 "cat /tmp/$name.um")"
on 1 "grep '^event' /tmp/$name.um | head -1 | grep -q '^event PREUNMOUNT' &&
  grep '^event' /tmp/$name.um | tail -1 | grep -q '^event UNMOUNT'" || fail "unmount events: $(on 1 "cat /tmp/$name.um")"

# A mount event that the session aborts fails the mount; the next mount
# is answered and stays.
on 1 "karvdm setdisp $S global mount && karvdm serve $S abort 13 -c 1 > /tmp/$name.mt 2>&1 &"
msg=$(on 2 "karvmount M:fs2 2>&1") && fail "an aborted mount mounted"
grep -q "Permission denied" <<<"$msg" || fail "aborted mount: $msg"
on 2 "! mountpoint -q /mnt/fs2" || fail "the aborted mount is in place"
on 1 "karvdm serve $S -c 1 > /tmp/$name.mt 2>&1 &"
on 2 "karvmount M:fs2 >/dev/null && mountpoint -q /mnt/fs2 && cmp -s /mnt/fs2/h /tmp/$name.want" ||
  fail "mount after the abort"
echo "dm.holes: ok"
