#!/usr/bin/env bash
# Plants one kind of damage in an unmounted file system for the checker's
# tests, run as root on a node whose daemon serves the file system.  The
# debugger (vrdbfs) finds and patches inodes and block addresses; what it
# cannot patch is written straight into the disk files at the addresses it
# prints (a directory entry through fsckplant, replicas and map segments
# with dd).  Each kind prints what it changed, one line.
#   fsck_plant.sh DEVICE KIND ARGS...
#     lost-block INODE           block 0 of the file loses its address (the
#                                block stays allocated, owned by nobody)
#     dup-block INODE OTHER      block 0 of OTHER takes the address of
#                                block 0 of INODE (one block, two owners)
#     bad-addr INODE             block 0 of the file points past the disks
#     free-entry INODE           the inode is marked free; the entries
#                                naming it stay
#     orphan-dir PARENT NAME     the entry NAME leaves directory PARENT, and
#                                PARENT's link count drops by one
#     link-count INODE N         the inode's link count becomes N
#     map-segment SEG [header|bits]
#                                segment SEG of the block allocation map:
#                                its magic zeroed, or its first map words
#                                set to all ones, in every replica
#     replica INODE [BLOCK]      replica 1 of the block (default 0) of a file
#                                or directory differs from replica 0
#     dir-block INODE            block 0 of the directory is zeroed in every
#                                replica
#     dir-chain DIR NAME         the hash chain that holds the entry NAME in
#                                directory DIR points into the block's hash
#                                table (the header still checks)
# Programs: vrdbfs from PATH (or $VRDBFS), fsckplant from $FSCKPLANT.
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,30p' "$0" >&2; exit 2; }
dev=$1 kind=$2
shift 2
dbfs=${VRDBFS:-vrdbfs}
plant=${FSCKPLANT:-fsckplant}
die() { echo "fsck_plant: $*" >&2; exit 1; }
db() { "$dbfs" "$dev" "$@"; }

desc=$(db desc)
# A descriptor word: the number after a phrase of the descriptor dump.
word() { sed -n "s/.*$1 \([0-9-]*\).*/\1/p" <<<"$desc" | head -1; }
# The disk file of disk number N (1-based), from the descriptor's disk list.
diskfile() {
  awk -v i=$(( $1 - 1 )) '/^  disks:/ {on=1; next} on && $1 == i && !f {print $2; f=1}' <<<"$desc"
}
# The block address "D:S" of pointer slot N of an inode, empty when null.
slot() {
  db vinode "$1" | sed -n '/Disk pointers/,$p' | tr -s ' ' '\n' |
    awk -v s="$2:" '!done && $0 == s {getline; if ($0 != "(null)") print; done=1}'
}
# Slots per block of an inode: its maximum data or metadata replicas.
reps() {
  local w=maxDataReplicas i
  i=$(db inode "$1")
  grep -q "status=USERFILE" <<<"$i" || w=maxMetadataReplicas
  grep -qE "mode=0[0-7]*04[0-7]{4}:" <<<"$i" && w=maxMetadataReplicas
  sed -n "s/.*$w=\([0-9]*\).*/\1/p" <<<"$i" | head -1
}
# Writes bytes from stdin at byte offset OFF of the block at "D:S".
poke() {
  local file
  file=$(diskfile "${1%%:*}")
  [ -n "$file" ] || die "no disk ${1%%:*}"
  dd of="$file" bs=1 seek=$(( ${1##*:} * 512 + $2 )) conv=notrunc status=none
  sync "$file"
}
# plant_entry HOW DIR NAME: fsckplant HOW on the block of DIR that holds
# the entry NAME, and the same bytes in its other replica.
plant_entry() {
  local at file second
  # The entry's block: the last "dir block" line before its line.
  at=$(db lsdir "$2" | awk -v n="\"$3\"" '/dir block/ {b=$4} $NF == n && !f {print b; f=1}')
  [ -n "$at" ] || die "no entry \"$3\" in directory $2"
  file=$(diskfile "${at%%:*}")
  "$plant" "$1" "$file" "${at##*:}" "$(word 'atomic sector')" "$(word 'subblock')" \
    "$(word 'directory block')" "$(word 'alignment')" "$3"
  second=$(db lsdir "$2" | awk -v b="$at" '/dir block/ && $4 == b {print $5}')
  if [ "$second" != "(null)" ] && [ -n "$second" ]; then
    dd if="$file" bs=512 skip="${at##*:}" count=$(( $(word 'subblock') * $(word 'directory block') / 512 )) \
      status=none | poke "$second" 0
  fi
}
nlink() { db ls "$1" "$1" | awk -v i="$1" '$1 == i {n=$8} END {print n}'; }

case $kind in
  lost-block)
    db patch addr "$1" leaf 0-0 null >/dev/null
    echo "inode $1 block 0 address cleared" ;;
  dup-block)
    a=$(slot "$1" 0)
    [ -n "$a" ] || die "inode $1 has no block 0"
    db patch addr "$2" leaf 0-0 "$a" >/dev/null
    echo "inode $2 block 0 now at $a, the block of inode $1" ;;
  bad-addr)
    disks=$(awk '/^  disks:/ {print $2}' <<<"$desc" | tr -d ,)
    db patch addr "$1" leaf 0-0 "$(( disks + 7 )):1000" >/dev/null
    echo "inode $1 block 0 now at disk $(( disks + 7 ))" ;;
  free-entry)
    db patch inode "$1" status del >/dev/null
    echo "inode $1 marked free" ;;
  orphan-dir)
    parent=$1 name=$2
    sub=$(db lsdir "$parent" | sed -n "s|.*>: *\([0-9]*\)/.* \"$name\"\$|\1|p" | head -1)
    [ -n "$sub" ] || die "no entry \"$name\" in directory $parent"
    plant_entry dirdel "$parent" "$name"
    links=$(nlink "$parent")
    db patch inode "$parent" link $(( links - 1 )) >/dev/null
    echo "directory $sub left directory $parent (entry \"$name\")" ;;
  dir-chain)
    plant_entry dirchain "$1" "$2"
    echo "the hash chain of \"$2\" in directory $1 points into the hash table" ;;
  link-count)
    db patch inode "$1" link "$2" >/dev/null
    echo "inode $1 link count $2" ;;
  map-segment)
    seg=$1 how=${2:-bits}
    size=$(sed -n 's/.*scatter: [0-9]* regions, [0-9]* segments per region, \([0-9]*\) bytes per segment.*/\1/p;
                  s/.*cluster: [0-9]* regions, [0-9]* segments per region, \([0-9]*\) bytes per segment.*/\1/p' \
           <<<"$desc" | head -1)
    ss=$(word 'sector')
    size=$(( (size + ss - 1) / ss * ss ))   # each record fills whole sectors
    bsize=$(( $(word 'subblock') * $(db inode 1 | sed -n 's/.*blocksize code=[0-9]* (\([0-9]*\) subblocks).*/\1/p') ))
    per=$(( bsize / size ))
    block=$(( seg / per )) off=$(( (seg % per) * size ))
    n=$(reps 1) addrs=""
    # Every replica's address first: once a header is damaged the debugger
    # can no longer open the file system to tell them.
    for r in $(seq 0 $(( n - 1 ))); do addrs="$addrs $(slot 1 $(( block * n + r )))"; done
    for a in $addrs; do
      if [ "$how" = header ]; then
        printf '\0\0\0\0' | poke "$a" "$off"
      else
        head -c 64 /dev/zero | tr '\0' '\377' | poke "$a" $(( off + 48 ))
      fi
    done
    echo "block map segment $seg ($how) damaged in block $block at byte $off" ;;
  replica)
    ino=$1 block=${2:-0}
    n=$(reps "$ino")
    a=$(slot "$ino" $(( block * n + 1 )))
    [ -n "$a" ] || die "block $block of inode $ino has no second replica"
    printf 'DAMAGED REPLICA!' | poke "$a" 64
    echo "inode $ino block $block replica 1 at $a differs" ;;
  dir-block)
    n=$(reps "$1") bytes=$(( $(word 'subblock') * $(word 'directory block') ))
    for r in $(seq 0 $(( n - 1 ))); do
      a=$(slot "$1" "$r")
      [ -n "$a" ] && head -c "$bytes" /dev/zero | poke "$a" 0
    done
    echo "directory $1 block 0 zeroed in $n replica(s)" ;;
  *) die "unknown kind '$kind'" ;;
esac
