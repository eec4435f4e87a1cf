#!/usr/bin/env bash
# The module's error-log entries on a real daemon: a directory block whose
# header checks but whose hash chain of one name runs into the block's hash
# table (planted in the unmounted file system) is found damaged by the
# module's search when that name is looked up through the mount.  The
# lookup fails with EIO, the names beside it still answer, and the node's
# system log holds the structure error's entry, which the module sent to
# the daemon: its id, a tag of the module's (top byte all ones) on every
# line, the code, the volume and the sense data of the block.
#   mount_errlog_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR FSCKPLANT KARVSYSLOGD
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
plant=$(realpath "$6") syslogd=$(realpath "$7")
. "$src/cfgmgr/karvd_mount_lib.sh"
# The node's /dev/log listener, there before the daemon writes its first entry.
listen() { on "$1" "setsid -f $syslogd /dev/log >/tmp/syslog.out 2>&1"; }
mount_before_start=listen
mount_cluster_up 1 256M 1
mount_ok 1
hold_if_asked

on 1 'set -e; mkdir /mnt/fs1/d; : > /mnt/fs1/d/victim; : > /mnt/fs1/d/other; sync /mnt/fs1'
dir=$(on 1 'stat -c %i /mnt/fs1/d')
umount_ok 1
on 1 "VRDBFS=$bin/vrdbfs FSCKPLANT=$plant bash $src/pfsck/fsck_plant.sh fs1 dir-chain $dir victim" ||
  fail "could not plant the broken chain"
mount_ok 1

run 1 'stat -c %n /mnt/fs1/d/victim'
[ "$rc" != 0 ] && grep -q "Input/output error" <<<"$out" || fail "the damaged chain's name: $out"
for who in "" "setpriv --reuid 3001 --regid 3001 --clear-groups"; do
  run 1 "$who stat -c %n /mnt/fs1/d/other"
  expect 0 /mnt/fs1/d/other
done

entry='karv: Error=KARV_FSSTRUCT, ID=0x94B1F045, Tag=-[0-9]+:   '
wait_on 1 "grep -qE '$entry' /tmp/syslog.out" 30 ||
  fail "no structure error in the system log: $(on 1 'cat /tmp/syslog.out')"
log=$(on 1 'cat /tmp/syslog.out')
tag=$(grep -oE -m1 "$entry" <<<"$log" | sed 's/.*Tag=\(-[0-9]*\):.*/\1/')
# The tag's top byte is the module's: -16777216 up to -1.
(( tag >= -16777216 && tag < 0 )) || fail "tag $tag is not the module's"
lines=$(grep -F "Tag=$tag:" <<<"$log" | sed 's/.*Tag=-[0-9]*:   //')
# The directory block error (code 111) of the search (201, the directory,
# snapshot 0, block 0, reason 31), little-endian as the module packs it.
hex() { printf '%02X %02X %02X %02X ' $(( $1 & 255 )) $(( ($1 >> 8) & 255 )) \
          $(( ($1 >> 16) & 255 )) $(( ($1 >> 24) & 255 )); }
sense="6F 00 C9 00 00 00 $(hex "$dir")00 00 00 00 00 00 00 00 1F 00 00 00 00 00 00 00 00 00 00 00 "
want=$(printf '%s\n' "Invalid disk data structure.  Error code 111.   Volume $(printf '%-64s' fs1). Sense Data " \
  " ${sense:0:24}" " ${sense:24:24}" " ${sense:48:24}" " ${sense:72:18}00 00 ")
[ "$(head -n 5 <<<"$lines")" = "$want" ] ||
  fail "the entry of tag $tag:"$'\n'"$lines"$'\n'"instead of:"$'\n'"$want"
# One lookup, one record.
[ "$(grep -c "Error=KARV_FSSTRUCT.*Sense Data" <<<"$log")" = 1 ] || fail "more than one entry: $log"
echo "mount error log test passed"
