#!/usr/bin/env bash
# The quota commands on two real daemons, as an administrator and users
# meet them: vrquotaon and vrquotaoff, vredquota through an editor (and the
# texts it refuses, changing nothing), vrlsquota as root and as a user who
# may see only their own ids, vrrepquota with names from the user and group
# databases, default quotas, chown moving a file's charge between two users,
# and vrcheckquota correcting a usage recorded wrong on purpose (offline,
# and online while files change), replacing the quota files, and taking
# back the share of a node that was killed.
#   mount_quota_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 512M
# The users and groups of the test in each node's own view of the databases.
for i in 1 2; do
  on "$i" "cp /etc/passwd /tmp/passwd && cp /etc/group /tmp/group &&
    printf 'qa:x:3001:3001::/:/bin/sh\nqb:x:3002:3002::/:/bin/sh\n' >> /tmp/passwd &&
    printf 'qa:x:3001:\nqb:x:3002:\nqproj:x:4000:qa\n' >> /tmp/group &&
    mount --bind /tmp/passwd /etc/passwd && mount --bind /tmp/group /etc/group &&
    sed -i 's|fs1 rw,|fs1 rw,quota=userquota;groupquota,|' /var/karv/etc/filesystems &&
    install -m 4755 $bin/vrlsquota /tmp/vrlsquota"
done
for i in 2 1; do mount_ok "$i"; done
# as I UID GIDS COMMAND: COMMAND on node I as that user (first gid the primary).
as() { run "$1" "cd /mnt/fs1 && setpriv --reuid=$2 --regid=${3%%,*} --groups=$3 bash -c '$4'"; }
# edit I SEDSCRIPT ARGS: vredquota ARGS on node I with an editor that runs
# the sed script on the text (and keeps what it was shown in /tmp/shown).
edit() {
  on "$1" "printf '#!/bin/sh\ncp \"\$1\" /tmp/shown\nsed -i \"%s\" \"\$1\"\n' '$2' > /tmp/ed && chmod 755 /tmp/ed"
  run "$1" "EDITOR=/tmp/ed $bin/${4:-vredquota} $3"
}
limits_of() { run "$1" "$bin/vrlsquota -e -u $2 | tail -1"; }

run 1 "$bin/vrquotaon -v fs1"
expect 0 "vrquotaon on fs1"
run 1 "mkdir /mnt/fs1/qa /mnt/fs1/qb && chown qa:qa /mnt/fs1/qa && chown qb:qb /mnt/fs1/qb"
expect 0
as 2 3001 3001 "dd if=/dev/zero of=qa/f1 bs=64k count=16 2>/dev/null && touch qa/f2"
expect 0

# --- limits set through the editor; texts that do not parse change nothing
run 1 "$bin/vrlsquota -e -u qa"   # the clients' usage reported now
expect 0
edit 1 's/soft = 0K, hard = 0K/soft = 2M, hard = 4M/; s/(soft = 0, hard = 0)/(soft = 10, hard = 20)/' "-u qa"
expect 0
on 1 "grep -qx 'fs1: blocks in use: 1032K, limits (soft = 0K, hard = 0K)' /tmp/shown" ||
  fail "the edited text: $(on 1 'cat /tmp/shown')"
limits_of 2 qa
set_line=$out
grep -Eq '^fs1 +USR +1032 +2048 +4096 +0 +none \| +3 +10 +20 +0 +none$' <<<"$set_line" ||
  fail "qa's limits after the edit: $set_line"
for bad in "s/inodes in use/inodes used/|Edit quota: Bad format!" \
           "s/hard = 4096K/hard = 1K/|Hard quota limit must not be less than soft limit." \
           "s/soft = 10,/soft = -5,/|Negative quota limits are not allowed." \
           "s/hard = 20)/hard = 99999999999)/|Edit quota: Bad format!" \
           "s/soft = 2048K/soft = 2T/|Edit quota: Bad format!"; do
  edit 1 "${bad%%|*}" "-u qa"
  expect 22 "${bad#*|}"
  limits_of 1 qa
  [ "$out" = "$set_line" ] || fail "'${bad%%|*}' changed the limits: $out"
done
# The grace periods: shown as days, read back in any unit.
edit 1 's/block grace period: 7days/block grace period: 20 hours/' "-t -u"
expect 0
on 1 "grep -qx 'fs1: block grace period: 7days, file grace period: 7days' /tmp/shown" ||
  fail "the grace text: $(on 1 'cat /tmp/shown')"
edit 1 's/^x//' "-t -u"
on 1 "grep -qx 'fs1: block grace period: 20hours, file grace period: 7days' /tmp/shown" ||
  fail "the grace text after the edit: $(on 1 'cat /tmp/shown')"
run 1 "$bin/vredquota -u nosuchuser"
expect 22 "nosuchuser: no such user"
run 1 "$bin/vredquota -u root"
expect 22 "Editing quota limits for this user or group not permitted"

# --- the limit enforced; the user sees the warning
as 1 3001 3001 "dd if=/dev/zero of=qa/big bs=64k count=100"
grep -q "Disk quota exceeded" <<<"$out" || fail "qa wrote past the hard limit: $out"
# (Past the soft limit at least: the other node may still hold a share.)
as 1 3001 3001 "/tmp/vrlsquota -q -e"
expect 0
grep -Eqx "USR (Block limit reached|In block grace period) on fs1" <<<"$out" ||
  fail "qa's warnings: $out"

# --- usage from two nodes past the soft limit starts the grace period at
# once: the report that takes qb past it, from either node, starts it
edit 1 's/soft = 0K, hard = 0K/soft = 1M, hard = 8M/' "-u qb"
expect 0
as 1 3002 3002 "dd if=/dev/zero of=qb/n1 bs=64k count=10 2>/dev/null && sync"
expect 0
as 2 3002 3002 "dd if=/dev/zero of=qb/n2 bs=64k count=10 2>/dev/null && sync"
expect 0
run 1 "$bin/vrlsquota -e -u qb | tail -1"
expect 0
line=$out
[ "$(awk '{print $7}' <<<"$line")" != none ] || fail "no grace period started past the soft limit: $line"
run 1 "rm -f /mnt/fs1/qb/n1 /mnt/fs1/qb/n2"
edit 1 's/soft = 1024K, hard = 8192K/soft = 0K, hard = 0K/' "-u qb"
expect 0

# --- usage that comes in with a share's revoke starts the grace period
# too: node 1's writes, not yet reported, arrive when node 2's request
# takes node 1's share back (the listing asks the clients nothing)
run 1 "mkdir /mnt/fs1/q4 && chown 3004:3004 /mnt/fs1/q4"
expect 0
edit 1 's/soft = 0K, hard = 0K/soft = 1M, hard = 2M/' "-u 3004"
expect 0
as 1 3004 3004 "dd if=/dev/zero of=q4/n1 bs=64k count=24 2>/dev/null"
expect 0
as 2 3004 3004 "dd if=/dev/zero of=q4/n2 bs=64k count=1 2>/dev/null"
expect 0
run 1 "$bin/vrlsquota -u 3004 | tail -1"
expect 0
[ "$(awk '{print $7}' <<<"$out")" != none ] || fail "no grace period started by a revoke's usage: $out"

# --- an ordinary user sees only their own ids
as 2 3001 3001,4000 "/tmp/vrlsquota -u qb"
expect 1 "Operation not permitted"
as 2 3001 3001,4000 "/tmp/vrlsquota -g 4001"
expect 1 "Operation not permitted"
as 2 3001 3001,4000 "/tmp/vrlsquota -g qproj"
expect 0 "Disk quotas for group qproj (gid 4000):"
run 2 "$bin/vrlsquota -u qb"
expect 0 "fs1        USR     no limits"

# --- the report names users and groups from their databases
run 2 "$bin/vrrepquota -e fs1"
expect 0
grep -Eq '^qa +USR +[0-9]+ +2048 +4096 ' <<<"$out" || fail "vrrepquota: $out"
grep -Eq '^qb +GRP ' <<<"$out" || fail "vrrepquota, groups: $out"
run 2 "$bin/vrrepquota -n -u fs1"
grep -Eq '^3001 +USR ' <<<"$out" || fail "vrrepquota -n: $out"

# --- chown moves the whole charge (root may take qb past his quota)
usage_of() { awk -v who="$1" '$1 == who && $2 == "USR" {print $3}' <<<"$out"; }
run 1 "$bin/vrrepquota -e -u fs1"
qa_before=$(usage_of qa) qb_before=$(usage_of qb)
run 2 "chown qb:qb /mnt/fs1/qa/f1"
expect 0
run 1 "$bin/vrrepquota -e -u fs1"
[ "$(usage_of qa)" = $((qa_before - 1024)) ] && [ "$(usage_of qb)" = $((qb_before + 1024)) ] ||
  fail "the charge after chown (qa $qa_before, qb $qb_before before): $out"
as 1 3001 3001,4000 "chgrp qproj qa/f2 && ls -ln qa/f2"
expect 0
run 1 "$bin/vrrepquota -e -g fs1"
grep -Eq '^qproj +GRP +0 .* \| +1 ' <<<"$out" || fail "the group charge after chgrp: $out"

# --- default quotas
run 1 "$bin/vrdefquotaoff -d fs1"
expect 22 "Too many arguments specified."
run 1 "$bin/vrdefquotaon -d fs1"
expect 0
edit 2 's/soft = 0K, hard = 0K/soft = 1M, hard = 2M/; s/(soft = 0, hard = 0)/(soft = 5, hard = 7)/' "-u fs1" vrdefedquota
expect 0
run 1 "$bin/vrlsquota -d -u"
expect 0 "fs1        USR         1024       2048  |         5        7"

# --- off: not enforced; on again
run 1 "$bin/vrquotaoff -u fs1"
expect 0
run 1 "$bin/vrrepquota -q fs1"
expect 0 "fs1: USR quota is off; default quota is on"
as 2 3001 3001 "dd if=/dev/zero of=qa/more bs=64k count=32 2>&1 | tail -1"
expect 0
run 1 "$bin/vrquotaon -u fs1"
expect 0

# --- a removed file gives its blocks and its inode back
run 1 "mkdir /mnt/fs1/q3 && chown 3003:3003 /mnt/fs1/q3 && $bin/vrrepquota -e -u fs1"
before=$(awk '$1 == "3003" {print $3, $9}' <<<"$out")
as 2 3003 3003 "dd if=/dev/zero of=q3/gone bs=64k count=4 2>/dev/null && rm q3/gone"
expect 0
run 1 "$bin/vrrepquota -e -u fs1"
[ "$(awk '$1 == "3003" {print $3, $9}' <<<"$out")" = "$before" ] ||
  fail "a removed file stays charged: $out (was $before)"

# --- the check online: while node 2 writes and removes files of qa, a check
# on node 1 counts every inode again; a second check finds what the first
# left exact, whatever the writer did behind its scan
as 2 3001 3001 "for k in \$(seq 40); do dd if=/dev/zero of=qa/w\$k bs=16k count=\$((k % 5 + 1)) 2>/dev/null; [ \$((k % 3)) = 0 ] && rm qa/w\$((k - 1)); done" &
writer=$!
run 1 "$bin/vrcheckquota -v fs1"
expect 0 "fs1: Start quota check"
wait "$writer" || true
run 1 "$bin/vrcheckquota -v fs1"
expect 0 "fs1: quota check found no differences."
# Files made, written and removed on node 2 all through a check on node 1
# whose answers to node 2's questions about the scan's position come late,
# when the scan may have gone on to the next region: each change is
# counted once, by the scan or in the shadow counts.  The names come round
# again (at most 150 files at once): a check that a busy machine slows does
# not run the file system out of inodes.
run 1 "mkdir /mnt/fs1/qc"
expect 0
on 1 "$bin/karvadm test trigger QuotacheckPositionDelay 1 >/dev/null 2>&1" ||
  fail "the trigger point on node 1"
on 2 "rm -f /tmp/qc.stop; cd /mnt/fs1/qc && k=0 && while [ ! -e /tmp/qc.stop ]; do
  head -c \$((k % 5 * 16384 + 100)) /dev/zero > f\$((k % 150));
  [ \$((k % 3)) = 2 ] && rm f\$(((k - 1) % 150)); k=\$((k + 1)); done" &
maker=$!
run 1 "$bin/vrcheckquota fs1"
expect 0
on 2 "touch /tmp/qc.stop"
wait "$maker" || fail "the creates beside the check"
on 1 "$bin/karvadm test trigger QuotacheckPositionDelay -1 >/dev/null 2>&1"
run 1 "$bin/vrcheckquota -v fs1"
expect 0 "fs1: quota check found no differences."
# A create of qa's whose charge leaves little share asks the manager for
# more while the check, in its exclusive section, holds share requests back
# and asks the clients for their closing report: the check ends.
on 1 "$bin/karvadm test trigger QuotacheckEndDelay 1 >/dev/null 2>&1" ||
  fail "the trigger point on node 1"
as 2 3001 3001 "for k in \$(seq 30); do touch qa/e\$k; rm -f qa/e\$((k - 1)); sleep 0.1; done" &
maker=$!
run 1 "timeout 60 $bin/vrcheckquota fs1"
expect 0
wait "$maker" || true
on 1 "$bin/karvadm test trigger QuotacheckEndDelay -1 >/dev/null 2>&1"
run 2 "rm -f /mnt/fs1/qa/e*"
run 1 "$bin/vrcheckquota -v fs1"
expect 0 "fs1: quota check found no differences."
run 1 "$bin/vrrepquota -e -u fs1"
qa_line=$(awk '$1 == "qa" {print $3, $9}' <<<"$out")

# recordfix [FILE]: a wrong usage of qa (1000 subblocks, 5 inodes more)
# written into the quota file FILE (user.quota) of the unmounted file system
recordfix() {
  run 1 "$bin/vrdbfs fs1 lsdir 3 | grep '\"${1:-user.quota}\"'"
  ino=$(sed -E 's|.*: *([0-9]+)/.*|\1|' <<<"$out")
  run 1 "$bin/vrdbfs fs1 quota $ino | grep 'data block *0:'"
  loc=$(sed -E 's/.*data block +0: ([0-9]+):([0-9]+).*/\1 \2/' <<<"$out")
  python3 "$src/fs/quota/quota_record_edit.py" "$disks/d${loc% *}" "${loc#* }" 3001 1000 5 ||
    fail "the record could not be edited"
}
# Both nodes unmount; the first command after it waits for their unmounts
# to reach the manager (a file missing from the root of an unmounted file
# system is refused as missing, of a mounted one as mounted).
umount_all() {
  for i in 2 1; do umount_ok "$i"; done
  run_unmounted 1 "$bin/vrcheckquota -u nosuchfile fs1"
  expect 2 "Specified entity, such as a disk or file system, does not exist."
}
diffs_ok() {
  grep -Eq '^USR 3001: ([0-9]+) subblocks counted \(was ([0-9]+)\);  ([0-9]+) inodes counted \(was ([0-9]+)\)$' <<<"$out" ||
    fail "the check's differences: $out"
}
umount_all
recordfix
for i in 2 1; do mount_ok "$i"; done
run 2 "$bin/vrcheckquota -v fs1"
expect 0 "fs1: quota check found the following differences:"
diffs_ok
run 1 "$bin/vrrepquota -e -u fs1"
[ "$(awk '$1 == "qa" {print $3, $9}' <<<"$out")" = "$qa_line" ] ||
  fail "qa's usage after the online check: $out (was $qa_line)"

# --- offline: the same wrong usage found and corrected
umount_all
recordfix
run 1 "$bin/vrcheckquota -v fs1"
expect 0 "fs1: quota check found the following differences:"
diffs_ok
run 1 "$bin/vrcheckquota -v fs1"
expect 0 "fs1: quota check found no differences."
for i in 2 1; do mount_ok "$i"; done
run 1 "$bin/vrrepquota -e -u fs1"
[ "$(awk '$1 == "qa" {print $3, $9}' <<<"$out")" = "$qa_line" ] ||
  fail "qa's usage after the check: $out (was $qa_line)"

# --- the quota files replaced by files in the root directory: refused while
# mounted, for a missing file and for one without quota records; a copy of
# the user quota file then serves in its place
run 1 "cp /mnt/fs1/user.quota /mnt/fs1/uq.saved && echo words > /mnt/fs1/notquota"
expect 0
run 1 "$bin/vrcheckquota -u uq.saved fs1"
expect 16 "File system is mounted"
umount_all
run 1 "$bin/vrcheckquota -u notquota fs1"
expect 22 "Invalid argument"
run 1 "$bin/vrcheckquota -u uq.saved"
expect 22 "Usage: vrcheckquota [-v] {Device[ Device...] | -a}"
run 1 "$bin/vrcheckquota -u uq.saved fs1"
expect 0
recordfix uq.saved
for i in 2 1; do mount_ok "$i"; done
# The figures now come from the supplied file, wrong on purpose; a check
# sets them right
run 1 "$bin/vrrepquota -e -u fs1"
[ "$(awk '$1 == "qa" {print $3, $9}' <<<"$out")" != "$qa_line" ] ||
  fail "qa's usage over the replaced file is that of the old file: $out"
run 1 "$bin/vrcheckquota -v fs1"
expect 0 "fs1: quota check found the following differences:"
diffs_ok
run 1 "$bin/vrrepquota -e -u fs1"
[ "$(awk '$1 == "qa" {print $3, $9}' <<<"$out")" = "$qa_line" ] ||
  fail "qa's usage over the replaced file after the check: $out (was $qa_line)"

# --- a node killed while it holds a share of 3003 (default limits: 2M
# hard): a check takes the share back, and node 1 writes up to the limit
on 1 "$bin/karvadm quorum 1 >/dev/null 2>&1"
on 2 "$bin/karvadm quorum 1 >/dev/null 2>&1"
as 2 3003 3003 "dd if=/dev/zero of=q3/n2 bs=64k count=16 conv=fsync 2>/dev/null"
expect 0
p2=$(dpid 2)
recovered=$(on 1 "grep -c 'Recovered 1 nodes.' /tmp/d.out || true")
on 2 "kill -9 $p2"
# The failure seen and node 2's log recovered, however long a busy machine
# makes it take.
wait_on 1 "[ \$(grep -c 'Recovered 1 nodes.' /tmp/d.out) -gt $recovered ]" 120 ||
  fail "node 1 did not recover node 2"
run 1 "$bin/vrrepquota -e -u fs1"
[ "$(awk '$1 == "3003" {print $6}' <<<"$out")" -gt 0 ] || fail "no share of node 2 in doubt: $out"
run 1 "$bin/vrcheckquota fs1"
expect 0
as 1 3003 3003 "dd if=/dev/zero of=q3/n1 bs=64k count=400 2>&1 | head -1"
expect 0 "dd: error writing 'q3/n1': Disk quota exceeded"
run 1 "$bin/vrrepquota -e -u fs1"
used=$(awk '$1 == "3003" {print $3}' <<<"$out")
[ "$used" -ge 1536 ] && [ "$used" -le 2048 ] ||
  fail "the limit of 2M met at ${used}K: $out"
echo "PASS"
