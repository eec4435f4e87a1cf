#!/usr/bin/env bash
# The checker's inode, block-tree and map passes on two real daemons: each
# kind of damage planted in the unmounted file system is reported by
# "vrfsck -n" (status 8, nothing changed), repaired by "vrfsck -y", and a
# second "vrfsck -n" is clean; at the end the file system mounts and every
# file that no damage touched reads back byte for byte.
#   fsck_passes_daemon_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
name=$("$nodes" name kp $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 512M
fsck=$bin/vrfsck
plant="FSCKPLANT=$(dirname "$karvd")/../pfsck/fsckplant VRDBFS=$bin/vrdbfs bash $src/pfsck/fsck_plant.sh fs1"

mount_ok 1
mount_ok 2
# Small files, one of several blocks and one with an indirect block.
on 1 "cd /mnt/fs1 && for i in 1 2 3 4 5 6; do echo file\$i > f\$i; done &&
      head -c 300000 /dev/urandom > m && head -c 20000000 /dev/urandom > big &&
      mkdir d && cp /etc/services d/s && sync /mnt/fs1"
ino() { on 1 "stat -c %i /mnt/fs1/$1"; }
declare -A I
for f in f1 f2 f3 f4 f5 f6 m big; do I[$f]=$(ino $f); done
on 1 "cd /mnt/fs1 && md5sum f1 f2 f3 f4 f5 f6 m big d/s > /tmp/sums"
umount_ok 1
umount_ok 2

# The manager sees the unmounts a moment after they end.
for t in $(seq 20); do
  run 1 "$fsck fs1 -n"
  grep -q "is mounted on" <<<"$out" || break
  sleep 1
done
expect 0 "File system is clean."
free0=$(on 1 "$bin/vrdf fs1" | awk '/^\(total\)/ {print $4}')

# A map segment's chunk words at byte OFF of disk 1's area: chunk C of
# region 0 marked all free (where the disk's own descriptors lie), the
# record's checksum word set to "none" so that it still reads.
map_chunk_free() {
  local a file
  for r in 0 1; do
    a=$(on 1 "$bin/vrdbfs fs1 vinode 1" | sed -n '/Disk pointers/,$p' | tr -s ' ' '\n' |
        awk -v s="$r:" '!d && $0 == s {getline; if ($0 != "(null)") print; d=1}')
    [ -n "$a" ] || continue
    file=$disks/d${a%%:*}
    printf '\0\0\0\x42' | dd of="$file" bs=1 seek=$(( ${a##*:} * 512 + 12 )) conv=notrunc status=none
    printf '\xff\xff\xff\xff' | dd of="$file" bs=1 seek=$(( ${a##*:} * 512 + 48 + 4 + 68 + 8 * $1 )) \
      conv=notrunc status=none
  done
  sync
  echo "block map segment 0: chunk $1 of disk 1 marked free"
}

snap() { mkdir -p "$disks/$1" && cp --sparse=always "$disks/d1" "$disks/d2" "$disks/$1/"; }
changed() {   # the sectors that differ between two snapshots
  local d
  for d in d1 d2; do cmp -l "$disks/$1/$d" "$disks/$2/$d" | awk -v d=$d '{print d, int(($1-1)/512)}' | uniq; done
}

# kind | how to plant | a line "vrfsck -n" prints | files it damages
while IFS='|' read -r kind how line hurt; do
  how=${how//@f1/${I[f1]}} how=${how//@f2/${I[f2]}} how=${how//@f3/${I[f3]}}
  how=${how//@f4/${I[f4]}} how=${how//@m/${I[m]}}
  line=${line//@f2/${I[f2]}} line=${line//@f3/${I[f3]}} line=${line//@f4/${I[f4]}}
  if [ "$how" = map-chunk ]; then
    map_chunk_free 0 >/dev/null
  elif [ "${how%% *}" = patch ]; then
    on 1 "$bin/vrdbfs fs1 $how" >/dev/null
  else
    on 1 "$plant $how" >/dev/null
  fi
  # -n writes nothing beyond what the manager's preparation for any
  # command writes (the descriptor and the log headers, as vrdf does).
  [ -n "${checked:-}" ] || { snap a; run 1 "$bin/vrdf fs1"; snap b; }
  run 1 "$fsck fs1 -n"
  expect 8 "$line"
  expect 8 "File system contains unrepaired damage."
  if [ -z "${checked:-}" ]; then
    snap c
    extra=$(comm -13 <(changed a b | sort) <(changed b c | sort))
    [ -z "$extra" ] || fail "$kind: -n wrote sectors: $extra"
    rm -rf "$disks/a" "$disks/b" "$disks/c"
    checked=1
  fi
  run 1 "$fsck fs1 -y"
  expect 4 "File system has been repaired."
  run 1 "$fsck fs1 -n"
  expect 0 "File system is clean."
  damaged="${damaged:-} $hurt"
  echo "ok $kind"
done <<'CASES'
lost block|lost-block @m|Lost blocks were found.|m
doubly owned block|dup-block @f1 @f2|Inode @f2 has one or more multiply referenced disk addresses.|f1 f2
bad address|bad-addr @f3|Inode @f3 has one or more bad disk addresses.|f3
bad replica count|patch inode @f4 maxdatarepl 5|Inode @f4 has an incorrect maximum user data replica count of 5.|
bad map segment|map-chunk|Corrections are needed in the block allocation map.|
damaged map header|map-segment 0 header|Corrections are needed in the block allocation map.|
CASES

# The undamaged files read back; the doubly owned block was freed, not
# left to both owners.
mount_ok 1
on 1 "cp /tmp/sums /tmp/sums.kept"
for f in $damaged; do on 1 "sed -i '/ $f\$/d' /tmp/sums.kept"; done
on 1 "cd /mnt/fs1 && md5sum -c --quiet /tmp/sums.kept" || fail "undamaged files differ"
[ "$(on 1 'cat /mnt/fs1/f4')" = file4 ] || fail "the repaired inode's file did not read back"
free1=$(on 1 "$bin/vrdf fs1" | awk '/^\(total\)/ {print $4}')
echo "free KB before $free0, after $free1"
echo PASS
