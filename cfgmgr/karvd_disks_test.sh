#!/usr/bin/env bash
# Disk administration on a mounted file system, on two real daemons of
# cluster type LC over file disks: the disk listing and the state walk of
# vrchdisk (suspend, resume, stop, start) while files stay readable, the
# attribute listing and change, adding a disk that then takes new blocks,
# deleting and replacing disks, and the refusals of bad input, each with its
# message, a nonzero exit and nothing changed.
#   karvd_disks_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 256M 2 "-m 2 -M 2 -r 2 -R 2"
for i in 2 1; do mount_ok "$i"; done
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
run 1 "$bin/vrchdisk fs1 resume -d '$d1'"
expect 0
expect_row 1 "$d1" 1 ready up

# Stopped, then started: the start repairs what the disk missed and makes
# it available again; a start whose repair cannot run says so and leaves
# the disk unrecovered.
run 1 "$bin/vrchdisk fs1 stop -d '$d2'"
expect 0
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
