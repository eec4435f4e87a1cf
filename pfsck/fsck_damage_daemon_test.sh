#!/usr/bin/env bash
# Damage to the directory tree and to replicas, planted in an unmounted
# file system one kind at a time, on two real daemons: the read-only check
# reports it, the repairing check mends it, a second read-only check finds
# the file system clean, it mounts, and the files that were not damaged
# read back byte for byte (the damage to blocks and maps is in
# fsck_passes_daemon_test.sh).  Last, damage that cannot be repaired is
# reported as such and left no worse.
#   fsck_damage_daemon_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR FSCKPLANT
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
plant=$(realpath "$6")
name=$("$nodes" name kd $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
# The check sizes its maps from the page pool: more than the tests' 4M.
extra_cfg='pagepool 64M'
mount_cluster_up 2 512M 2 "-m 2 -r 2"
fsck=$bin/vrfsck

mount_ok 1
on 1 "$bin/karvadm quorum 1 >/dev/null 2>&1"   # a loaded machine may part the nodes
on 2 "$bin/karvadm quorum 1 >/dev/null 2>&1"
on 1 'set -e; mkdir -p /mnt/fs1/keep /mnt/fs1/v/od
  for i in 1 2 3; do cp /etc/services /mnt/fs1/keep/s$i; done
  seq 1 300000 > /mnt/fs1/keep/big
  for f in free links rep; do seq 1 40000 | sed "s/^/$f /" > /mnt/fs1/v/$f; done
  echo inside > /mnt/fs1/v/od/inner
  mkdir -p /mnt/fs1/v/z/zs && echo zeroed > /mnt/fs1/v/z/zf && echo below > /mnt/fs1/v/z/zs/zsf
  sync /mnt/fs1'
sums=$(on 1 'cd /mnt/fs1/keep && md5sum *')
declare -A I
while read -r n f; do I[$f]=$n; done < <(on 1 'cd /mnt/fs1/v && ls -i1 && ls -i1 z && ls -id . | sed "s/ \.$/ v/"')
[ -n "${I[od]:-}" ] && [ -n "${I[v]:-}" ] || fail "no inode numbers: ${!I[*]}"
umount_ok 1

plant_damage() {
  on 1 "VRDBFS=$bin/vrdbfs FSCKPLANT=$plant bash $src/pfsck/fsck_plant.sh fs1 $*" >/dev/null ||
    fail "could not plant: $*"
}
files_intact() {
  mount_ok 1
  on 1 "cd /mnt/fs1/keep && echo '$sums' | md5sum -c --quiet" || fail "kept files differ after: $1"
  ${2:-:}
  umount_ok 1
}

# kind | arguments | check options | a line the read-only check prints
while IFS='|' read -r kind args opts line; do
  for k in "${!I[@]}"; do args=${args//\{$k\}/${I[$k]}} line=${line//\{$k\}/${I[$k]}}; done
  plant_damage "$kind" $args
  run 1 "$fsck fs1 -n $opts"
  [ "$rc" != 0 ] || fail "$kind: the read-only check found nothing: $out"
  grep -qF -- "$line" <<<"$out" || fail "$kind: no line '$line' in: $out"
  run 1 "$fsck fs1 -y $opts"
  # Every problem answered yes and mended: repaired, nothing left damaged.
  (( (rc & 0x18) == 0 )) || fail "$kind: the repair left damage (status $rc): $out"
  grep -qF -- "$line" <<<"$out" || fail "$kind: the repair did not report '$line': $out"
  run 1 "$fsck fs1 -n $opts"
  expect 0 "File system is clean."
  files_intact "$kind"
done <<'CASES'
dir-block|{z}||Error in directory inode {z}:
link-count|{links} 5||File inode {links} has an incorrect link count of 5.
free-entry|{free}||Directory entry "free" is not an allocated inode.
orphan-dir|{v} od||Directory inode {od} is not referenced in any directory.
replica|{rep}|-c|Error in inode {rep}:
CASES

# The orphans came back under lost+found with what they held, those of the
# zeroed directory block too (a subdirectory whose ".." named the removed
# directory, in the run that made lost+found); the link count is right again.
mount_ok 1
[ "$(on 1 "cat /mnt/fs1/lost+found/${I[zs]}/zsf")" = below ] || fail "the zeroed block's subdirectory lost its file"
[ "$(on 1 "cat /mnt/fs1/lost+found/${I[zf]}")" = zeroed ] || fail "the zeroed block's file was lost"
[ "$(on 1 "cd /mnt/fs1/lost+found/${I[zs]}/.. && stat -c %i .")" = "$(on 1 'stat -c %i /mnt/fs1/lost+found')" ] ||
  fail "the reattached subdirectory's .. does not name lost+found"
[ "$(on 1 "cat /mnt/fs1/lost+found/${I[od]}/inner")" = inside ] || fail "the orphan lost its file"
[ "$(on 1 'stat -c %h /mnt/fs1/v/links')" = 1 ] || fail "the link count was not mended"
[ "$(on 1 'stat -c %a /mnt/fs1/lost+found')" = 700 ] || fail "lost+found is not mode 0700"
umount_ok 1

# --- damage beyond repair: the block map file's inode fails its checksum,
# so the file system cannot be opened to be checked.  Both checks say so,
# and the repairing one writes no sector that the read-only one did not ---
snap() { mkdir -p "$disks/$1" && cp --sparse=always "$disks/d1" "$disks/d2" "$disks/$1/"; }
changed() {   # the sectors that differ between two snapshots
  local d
  for d in d1 d2; do cmp -l "$disks/$1/$d" "$disks/$2/$d" | awk -v d=$d '{print d, int(($1-1)/512)}' | uniq; done
}
on 1 "$bin/vrdbfs fs1 patch inode 1 cksm zero" >/dev/null
snap a
for how in -n -y; do
  run 1 "$fsck fs1 $how"
  [ "$rc" != 0 ] || fail "unrepairable damage not reported by $how: $out"
  grep -qxF "Inconsistency in file system metadata." <<<"$out" || fail "$how: no reason given: $out"
  [ "$how" = -n ] && snap b
done
snap c
extra=$(comm -13 <(changed a b | sort) <(changed b c | sort))
[ -z "$extra" ] || fail "the repairing check wrote to a file system it could not open: $extra"
echo PASS
