#!/usr/bin/env bash
# Disk administration on a mounted file system, on three real daemons of
# cluster type LC over file disks: the disk listing and the state walk of
# vrchdisk (suspend, resume, stop, start) while files stay readable, the
# attribute listing and change, adding a disk that then takes new blocks,
# replacing and deleting disks with every block moved off them (a manager
# killed during a deletion, the deletion finished after its restart), and
# the refusals of bad input, each with its message, a nonzero exit and
# nothing changed.
#   karvd_disks_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3 256M 2 "-m 2 -M 2 -r 2 -R 2"
for i in 3 2 1; do mount_ok "$i"; done
d1=$disks/d1 d2=$disks/d2
# row NODE DISK: the disk's row of vrlsdisk, blanks squeezed.
row() { run "$1" "$bin/vrlsdisk fs1 -d '$2'"; expect 0; grep -F "$2 " <<<"$out" | tr -s ' '; }
expect_row() {
  local r
  r=$(row "$1" "$2")
  [ "$r" = "$2 file 512 $3 yes yes $4 $5 " ] || fail "node $1, disk $2: '$r', not status $4 $5"
}

# The listing, on either node, as the command prints it.
run 2 "$bin/vrlsdisk fs1"
expect 0 "disk         driver   sector failure holds    holds"
expect 0 "------------ -------- ------ ------- -------- ----- ------------- ------------"
expect_row 1 "$d1" 1 ready up
expect_row 2 "$d2" 2 ready up
run 1 "$bin/vrlsdisk fs1 -e"
expect 0 "All disks up and ready"
run 1 "$bin/vrlsdisk fs1 -x"
expect 0
[ -z "$out" ] || fail "vrlsdisk -x with every disk up printed: $out"
run 1 "$bin/vrlsdisk fs1 -i -d '$d2'"
expect 0
grep -qE "^$d2 +file +512 +2 +yes +yes +ready +up +2$" <<<"$out" || fail "vrlsdisk -i: $out"

run 1 "head -c 2000000 /dev/urandom > /mnt/fs1/f1 && md5sum /mnt/fs1/f1"
expect 0
sum1=$out

# Suspended, the disk takes no new blocks but its files stay readable.
run 1 "$bin/vrchdisk fs1 suspend -d '$d1'"
expect 0
expect_row 2 "$d1" 1 suspended up
run 2 "$bin/vrlsdisk fs1 -e"
expect 0
grep -qF "$d1" <<<"$out" && ! grep -qF "$d2" <<<"$out" || fail "vrlsdisk -e: $out"
run 2 "md5sum -c --quiet - <<<'$sum1' && head -c 1000000 /dev/urandom > /mnt/fs1/f2 && md5sum /mnt/fs1/f2"
expect 0
sum2=$out
# The logs go back onto the resumed disk in the background, held here 5 s
# on every node: a stop that comes first still leaves each log a copy.
for i in 1 2 3; do run "$i" "$bin/karvadm test trigger delayBackgroundLogMigrate 1"; expect 0; done
run 1 "$bin/vrchdisk fs1 resume -d '$d1'"
expect 0
expect_row 1 "$d1" 1 ready up

# Stopped, then started: the start repairs what the disk missed and makes
# it available again; a start whose repair cannot run says so and leaves
# the disk unrecovered.
run 1 "$bin/vrchdisk fs1 stop -d '$d2'"
expect 0
for i in 1 2 3; do run "$i" "$bin/karvadm test trigger delayBackgroundLogMigrate -1"; expect 0; done
expect_row 2 "$d2" 2 ready down
run 2 "$bin/vrchdisk fs1 start -d '$d2'"
if [ "$rc" = 0 ]; then
  expect_row 1 "$d2" 2 ready up
else
  grep -qF "Disk state was updated successfully, but a subsequent metadata" <<<"$out" ||
    fail "a failed start: $out"
  expect_row 1 "$d2" 2 ready unrecovered
fi

# Bad input: the message, a nonzero exit, and the disks as they were.
before=$(on 1 "$bin/vrlsdisk fs1")
while IFS='|' read -r node cmd msg; do
  run "$node" "$bin/$cmd"
  [ "$rc" != 0 ] || fail "'$cmd' exited 0: $out"
  grep -qF -- "$msg" <<<"$out" || fail "'$cmd': no '$msg' in: $out"
done <<EOF
1|vrchdisk fs1 suspend -d /no/such/disk|Disk '/no/such/disk' is incorrect.
2|vrchdisk fs1 suspend -d '$d1;$d1'|specified more than once
1|vrchdisk fs1 suspend -a|Option '-a' is incorrect.
1|vrchdisk fs1 resume|Required option '-d' was not specified.
2|vrchdisk fs1 pause -d '$d1'|pause
1|vrchdisk fs1 suspend -d '$d1' -q|Option '-q' is incorrect.
1|vrlsdisk fs1 -d nothere|Disk 'nothere' is incorrect.
2|vrlsdisk fs1 -z|Option '-z' is incorrect.
1|vrlsdisk|Device argument is missing.
1|vrchdisk fs1 change -d '$d1:disk:512:1:1:1'|does not match disk
EOF
[ "$(on 1 "$bin/vrlsdisk fs1")" = "$before" ] || fail "bad input changed the disks"
for i in 1 2; do
  run "$i" "md5sum -c --quiet - <<<'$sum1'$'\n''$sum2'"
  expect 0
done

# The attributes: the whole listing, a change that both nodes see, and the
# refusals.
run 2 "$bin/vrlsfs fs1"
expect 0 " -m  2              Default number of metadata replicas"
expect 0 " -s  roundRobin     Stripe method"
run 1 "$bin/vrchfs fs1 -w 1500 -c 0"
expect 0
for i in 1 2; do
  run "$i" "$bin/vrlsfs fs1 -w -c"
  expect 0 " -w  1500           Maximum expected disk I/O latency in milliseconds"
  expect 0 " -c  0              Maximum concurrent I/O operations per disk"
done
while IFS='|' read -r cmd msg; do
  run 1 "$bin/$cmd"
  [ "$rc" != 0 ] || fail "'$cmd' exited 0: $out"
  grep -qF -- "$msg" <<<"$out" || fail "'$cmd': no '$msg' in: $out"
done <<EOF2
vrchfs fs1 -Q yes|Option '-Q' is incorrect.
vrchfs fs1 -m 3|Value '3' for option '-m' is out of range.  Valid values are 1 through 2.
vrchfs fs1 -M 1|Value '1' for option '-M' is out of range.  Valid values are 2 through 2.
vrchfs fs1|Too few arguments specified.
vrlsfs fs1 -C|Option '-C' is incorrect.
EOF2

# A new disk: listed on both nodes, in vrdf, and taking new blocks; files
# written at once after the add on the manager's node and on another one
# read whole on both.
d3=$disks/d3 d4=$disks/d4
truncate -s 256M "$d3" "$d4"
run 1 "$bin/vradddisk fs1 -d '$d3:file:512:1:1:1'"
expect 0 "Completed adding disks to file system fs1."
expect_row 2 "$d3" 1 ready up
run 2 "$bin/vrdf fs1"
expect 0
grep -qF "$d3" <<<"$out" || fail "vrdf without the new disk: $out"

# df on every node counts the added disk as vrdf does, and goes on doing
# so, before and after the restripe that spreads the old blocks over it:
# the same size, and free space within 2% of the total once the writers'
# last changes are reported.
# df_near NODE: node NODE's df beside the manager's vrdf.
df_near() {
  local want free size
  want=$(on 1 "$bin/vrdf fs1" | awk '$1 == "(total)" { gsub(/\([^)]*%\)/, ""); print $2, $3 + $4 }')
  read -r size free <<<"$want"
  on "$1" "df -k --output=size,avail /mnt/fs1 | tail -1" | {
    read -r s a
    [ "$s" = "$size" ] && [ $(( (a - free) * 50 )) -le "$size" ] && [ $(( (free - a) * 50 )) -le "$size" ]
  }
}
# df_agrees WHEN: every node's df comes near vrdf within a minute and stays
# there five seconds later.
df_agrees() {
  local i k
  for i in 1 2 3; do
    for k in $(seq 60); do df_near "$i" && break; sleep 1; done
  done
  sleep 5
  for i in 1 2 3; do
    df_near "$i" || fail "node $i $1: df $(on "$i" 'df -k /mnt/fs1 | tail -1') beside vrdf $(on 1 "$bin/vrdf fs1" | grep total)"
  done
}
df_agrees "after the add"
free3() { on 1 "$bin/vrdf fs1" | grep -F "$d3" | awk '{print $6}'; }
before3=$(free3)
on 2 "head -c 10000000 /dev/urandom > /mnt/fs1/f4 && md5sum /mnt/fs1/f4 > $disks/f4.sum" &
writer=$!
run 1 "head -c 30000000 /dev/urandom > /mnt/fs1/f3 && md5sum /mnt/fs1/f3"
expect 0
sum3=$out
wait "$writer" || fail "writing on node 2 after the add failed"
sum4=$(cat "$disks/f4.sum")
run 1 "sync /mnt/fs1/f3"
[ "$(free3)" != "$before3" ] || fail "the new disk took no blocks: $(on 1 "$bin/vrdf fs1")"
run 1 "$bin/vradddisk fs1 -d '$d3:file:512:1:1:1'"
[ "$rc" != 0 ] || fail "adding a disk twice exited 0: $out"

run 2 "$bin/vrrestripefs fs1 -b"
expect 0
df_agrees "after the restripe"

# Deleting and replacing: every block, the metadata files' too, moves off
# the disk while files are written, and the files stay whole on both nodes;
# bad requests say why, exit nonzero and leave the disks as they were.
sums="$sum1"$'\n'"$sum2"$'\n'"$sum3"$'\n'"$sum4"
check_sums() {
  for i in 1 2; do
    run "$i" "md5sum -c --quiet - <<<'$sums'"
    expect 0
  done
}
# meta_on N: how many addresses of the metadata files (the inode file, the
# two allocation maps, their inodes included) lie on disk number N.
meta_on() {
  on 1 "for i in 0 1 2; do $bin/vrdbfs fs1 inode \$i; done" | grep -oE " $1:[0-9]+" | wc -l
}
run 1 "$bin/vrdeldisk fs1 -d '$d1'"
[ "$rc" != 0 ] || fail "deleting a disk of the mount options exited 0"
grep -qF "Disk $d1 must be removed from the /etc/filesystems stanza before it can be deleted." <<<"$out" ||
  fail "vrdeldisk of a listed disk: $out"
run 1 "$bin/vrdeldisk fs1 -d '$d1;$d2;$d3'"
[ "$rc" != 0 ] && grep -qF "Cannot delete all disks in the file system" <<<"$out" ||
  fail "vrdeldisk of every disk: $out"
# A refused deletion prints why and no "completed".
run 1 "$bin/vrdeldisk fs1 -d /no/such/disk"
[ "$rc" != 0 ] && grep -qF "Disk '/no/such/disk' is incorrect." <<<"$out" &&
  ! grep -qF completed <<<"$out" || fail "vrdeldisk of an unknown disk: $out"
run 2 "$bin/vrrpldisk fs1 -d '$d3' -n '$d4:file:512:2:1:1'"
[ "$rc" != 0 ] && grep -qF "Replacement disk must be in the same failure group" <<<"$out" ||
  fail "vrrpldisk into another failure group: $out"

# The rebalance spreads the metadata files over the new disk (number 3).
run 1 "$bin/vrrestripefs fs1 -b"
expect 0
[ "$(meta_on 3)" -gt 0 ] || fail "no metadata-file block on the added disk"

# w is synced: its writer's daemon is killed below, and data not synced
# may go with a daemon that dies.
on 1 "head -c 5000000 /dev/urandom > /mnt/fs1/w && sync /mnt/fs1/w && md5sum /mnt/fs1/w > /tmp/w.sum" &
writer=$!
run 2 "$bin/vrrpldisk fs1 -d '$d3' -n '$d4:file:512:1:1:1'"
expect 0
wait "$writer" || fail "writing during the replace failed"
for i in 1 2; do
  run "$i" "$bin/vrlsdisk fs1"
  ! grep -qF "$d3 " <<<"$out" || fail "node $i still lists the replaced disk: $out"
done
expect_row 1 "$d4" 1 ready up
[ "$(meta_on 3)" = 0 ] || fail "metadata-file blocks left on the replaced disk"
[ "$(meta_on 4)" -gt 0 ] || fail "no metadata-file block on the replacement disk"
check_sums
run 1 "md5sum -c --quiet /tmp/w.sum"
expect 0
sums="$sums"$'\n'"$(on 1 "cat /tmp/w.sum")"

# The manager killed while it moves a metadata file's block off a disk
# being deleted: the next manager leaves the disk suspended, the files stay
# whole, and the same command then finishes the deletion.
run 1 "$bin/karvadm test trigger repairFiledatablockAfterforce 1"
expect 0
run 1 "$bin/vrdeldisk fs1 -d '$d4'"
wait_on 1 "[ -s /tmp/d.rc ]" 30 || fail "the daemon did not exit at the trigger point"
wait_on 2 "$bin/vrlsdisk fs1 -d '$d4' | grep -q suspended" 60 ||
  fail "the interrupted deletion was not taken up: $(on 2 "$bin/vrlsdisk fs1")"
run 2 "md5sum -c --quiet - <<<'$sums'"
expect 0
start 1
wait_on 1 "[ \$(grep -c 'karvd ready' /tmp/d.out) -ge 2 ]" 60 || fail "no new 'karvd ready'"
expect_row 1 "$d4" 1 suspended up
run 2 "$bin/vrdeldisk fs1 -d '$d4'"
expect 0
grep -qF "vrdeldisk completed." <<<"$out" || fail "vrdeldisk: $out"
for i in 1 2; do
  run "$i" "$bin/vrlsdisk fs1"
  ! grep -qF "$d4 " <<<"$out" || fail "node $i still lists the deleted disk: $out"
done
[ "$(meta_on 4)" = 0 ] || fail "metadata-file blocks left on the deleted disk"
check_sums

# The daemon that runs a deletion killed once the disk's blocks are moved
# and the disk marked BeingDeleted: the takeover finishes the deletion, and
# no node lists the disk afterwards.
d5=$disks/d5
truncate -s 256M "$d5"
run 2 "$bin/vradddisk fs1 -d '$d5:file:512:1:1:1'"
expect 0
for i in 1 2 3; do
  wait_on "$i" "$bin/karvadm test trigger afterDelDiskBeingDeletedFromAllocMap 1 >/dev/null" 30 ||
    fail "node $i: the trigger point could not be armed"
done
run 2 "$bin/vrdeldisk fs1 -d '$d5'"
dead=""
for i in 1 2 3; do on "$i" "[ -s /tmp/d.rc ]" && dead=$i; done
[ -n "$dead" ] || fail "no daemon stopped at the trigger point: $out"
live=$(( dead == 1 ? 2 : 1 ))
wait_on "$live" "! $bin/vrlsdisk fs1 | grep -qF '$d5 '" 60 ||
  fail "the takeover did not finish the deletion: $(on "$live" "$bin/vrlsdisk fs1")"
for i in 1 2 3; do
  [ "$i" = "$dead" ] || on "$i" "$bin/karvadm test trigger afterDelDiskBeingDeletedFromAllocMap -1" >/dev/null
done
readies=$(on "$dead" "grep -c 'karvd ready' /tmp/d.out")
start "$dead"
wait_on "$dead" "[ \$(grep -c 'karvd ready' /tmp/d.out) -gt $readies ]" 60 || fail "node $dead: no new 'karvd ready'"
for i in 1 2 3; do
  wait_on "$i" "$bin/vrlsdisk fs1 >/dev/null" 60 || fail "node $i: no listing after the restart"
  run "$i" "$bin/vrlsdisk fs1"
  ! grep -qF "$d5 " <<<"$out" || fail "node $i still lists the deleted disk: $out"
done
check_sums

# A file written at once before a deletion, whose new inode its writer has
# not written out yet, moves with the rest: a disk added next, which takes
# the deleted disk's item, leaves its bytes whole.
d6=$disks/d6 d7=$disks/d7
truncate -s 256M "$d6" "$d7"
run 2 "$bin/vradddisk fs1 -d '$d6:file:512:1:1:1'"
expect 0
run 3 "head -c 3000000 /dev/urandom > /mnt/fs1/n && md5sum /mnt/fs1/n"
expect 0
sums="$sums"$'\n'"$out"
run 2 "$bin/vrdeldisk fs1 -d '$d6'"
expect 0
run 2 "$bin/vradddisk fs1 -d '$d7:file:512:1:1:1'"
expect 0
check_sums

# The forms that the usages print: vradddisk's descriptor and vrdeldisk's
# disk names as the first word, each with -a and -r (the rebalancing scan
# afterwards); karvmount's object as its fourth word; and vrstatus of a
# name that no file system has says so.
d8=$disks/d8
truncate -s 256M "$d8"
run 2 "$bin/vradddisk fs1 '$d8:file:512:1:1:1' -a -r -N all"
expect 0 "Completed adding disks to file system fs1."
grep -q "Scan completed successfully" <<<"$out" || fail "vradddisk -r ran no restripe: $out"
expect_row 1 "$d8" 1 ready up
run 1 "$bin/vrdeldisk fs1 '$d8' -a -r"
expect 0 "vrdeldisk completed."
run 1 "$bin/vrlsdisk fs1"
! grep -qF "$d8 " <<<"$out" || fail "vrdeldisk with the name first left the disk: $out"
check_sums
umount_ok 3
run 3 "$bin/karvmount M 0 ignored fs1"
expect 0
mounted 3 || fail "karvmount M 0 NODE fs1 did not mount: $out"
run 3 "$bin/vrstatus nosuch"
expect 2
grep -qF "no file system nosuch" <<<"$out" || fail "vrstatus of no file system: $out"
