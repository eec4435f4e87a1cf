#!/usr/bin/env bash
# The debugger and the fault injector on one real daemon's file system:
# displays of an inode, an indirect block and a sector against the bytes the
# test wrote on the disk, the next-item rules, comparisons and a copy with
# their refusals (an address past the disk, a failed read before a
# comparison), inode patches read back, an address patch, the map-layout
# change refused while the file system is mounted, and the injector's
# metadata commit, its refusal after a failed read, an inode-map state
# set in memory on the mounted file system and a change of a file's data
# that the next mount reads, the listing and directory entries of the file
# and an address change by the injector.
#   vrdbfs_daemon_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR INJECT_CLIENT
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
inject=$(realpath "$6")
name=$("$nodes" name kd $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 1 1G
db=$bin/vrdbfs
export TZ=UTC
d2=$disks/d2

# unmounted_ok: fs1 unmounted on node 1 and its daemon's unmount done, which
# a plain umount does not wait for: only then is the file on the disks that
# the debugger and the injector read straight.
unmounted_ok() {
  umount_ok 1
  run_unmounted 1 "$bin/vrfsck fs1 -n"
  grep -q "is mounted on" <<<"$out" && fail "fs1 still counts as mounted: $out"
  return 0
}
# has TEXT: the last run's output holds TEXT (a prompt may precede it).
has() { grep -qF -- "$1" <<<"$out" || fail "no '$1' in: $out"; }
# put DISK SECTOR HEX: the bytes written at that sector of a disk file.
put() { python3 -c "import sys; f=open(sys.argv[1],'r+b'); f.seek(int(sys.argv[2])*512); f.write(bytes.fromhex(sys.argv[3]))" "$@"; }
# A crafted inode: user file, direct, checksum 66 (none), ten equal data
# pointers 1:100, then 2:200, the rest null.
S_INODE=2000000 S_IND=2000010 S_SEC=2000020
inode_hex=$(python3 - <<'EOF'
import struct
b = bytearray(512)
b[8] = 1 | 1 << 3
b[10] = 5 << 5
b[11] = 7
struct.pack_into('>I', b, 12, 66)
struct.pack_into('>QQ', b, 16, 12345, 3)
b[33], b[35], b[37], b[39] = 1, 2, 1, 2
struct.pack_into('>IIIIII', b, 40, 1000000000, 5, 1000000001, 6, 1000000002, 7)
struct.pack_into('>IIII', b, 64, 0x10005, 0o100644, 1001, 1002)
struct.pack_into('>H', b, 84, 2)
addrs = [(1, 100)] * 10 + [(2, 200)]
for i in range(68):
    off = 104 + 6 * i
    b[off:off + 6] = struct.pack('>HI', *addrs[i]) if i < len(addrs) else b'\xff' * 6
print(b.hex())
EOF
)
put "$d2" $S_INODE "$inode_hex"
ind_hex=$(python3 -c "
import struct
b = bytearray(8192)
struct.pack_into('>IIQI', b, 0, 0x112233, 0x10007, 7, 42)
struct.pack_into('>I', b, 20, 0xABCD)
for i in range(3): b[44 + 6 * i:50 + 6 * i] = struct.pack('>HI', 2, 300)
for i in range(3, 100): b[44 + 6 * i:50 + 6 * i] = b'\xff' * 6
print(b[:512].hex())")
put "$d2" $S_IND "$ind_hex"
put "$d2" $S_SEC "$(printf 'KARVTEST' | xxd -p)"

# --- the help and bad device names ---
run 1 "$db fs1 ?"
expect 0 "sinode s i           - display inode number i in snapsot s"
expect 0 "  All numbers may be entered in hex by prefixing with '0x'"
run 1 "$db nofs inode 3"
[ "$rc" != 0 ] || fail "an unknown file system was debugged: $out"

# --- the descriptor and a real inode ---
run 1 "$db fs1 desc"
expect 0 "Contents of stripe group descriptor:"
grep -q '^    one level (norepl): 68 x 2723 x 262144 = ' <<<"$out" || fail "no size line: $out"
run 1 "$db fs1 inode 3"
expect 0 "Inode 3 snap 0 (index 3 in block 0):"
expect 0 "  indirectionLevel=DIRECT status=USERFILE"
grep -q '^  checksum=0x[0-9A-F]\{8\} is Valid$' <<<"$out" || fail "root's checksum: $out"
grep -q '^  owner uid=0 gid=0 mode=040755: drwxr-xr-x$' <<<"$out" || fail "root's mode: $out"
run 1 "$db fs1 inode -1"
grep -q "^Inode number -1 out of range \[0\.\.[0-9]*\]$" <<<"$out" || fail "inode -1: $out"

# --- the crafted inode, shown by its address, in both modes ---
run 1 "$db fs1 inode 2:$S_INODE"
expect 0 "Reading inode in sector 2:$S_INODE"
expect 0 "  indirectionLevel=DIRECT status=USERFILE"
expect 0 "  objectVersion=0 generation=0x10005 nlink=2"
expect 0 "  owner uid=1001 gid=1002 mode=0100644: -rw-r--r--"
expect 0 "  blocksize code=5 (32 subblocks)"
expect 0 "  lastBlockSubblocks=7"
expect 0 "  checksum=0x00000042 is OVERRIDE"
expect 0 "  fileSize=12345 nFullBlocks=3"
expect 0 "  currentMetadataReplicas=1 maxMetadataReplicas=2"
expect 0 "  atime=1000000000.000000005: Sun Sep  9 01:46:40 2001"
want=$(printf ' %4d: %d:%-6d' 0 1 100; printf '       ...     '; printf ' %4d: %d:%-6d' 9 1 100 10 2 200; printf ' %4d: (null)  ' 11)
expect 0 "$want"
expect 0 "$(printf '       ...      %4d: (null)  ' 67)"
run 1 "$db fs1 terse inode 2:$S_INODE"
expect 0 "terse mode is now off"
expect 0 "index    0:     1:100     = 0x0001:00000064"
expect 0 "            ..."
expect 0 "index   10:     2:200     = 0x0002:000000C8"

# --- an indirect block and a sector ---
run 1 "$db fs1 ind 2:$S_IND"
expect 0 "Indirect block starting in sector 2:$S_IND:"
expect 0 "  magic=0x112233 generation=0x10007 blockNum=7 inodeNum=42"
expect 0 "  indirection level=1"
expect 0 "  checksum=0xABCD"
grep -qF "$(printf ' %4d: %d:%-6d' 0 2 300)       ...     $(printf ' %4d: %d:%-6d' 2 2 300)" <<<"$out" ||
  fail "the indirect block's pointers: $out"
# The sector, the next one on an empty line, the same again by the word alone.
run 1 "printf 'sector 2:$S_SEC\n\nsector\nquit\n' | $db fs1"
expect 0 "$(printf 'Contents of sector 2:%d = 0x2:%X, width1' $S_SEC $S_SEC)"
grep -q 'KARVTEST' <<<"$out" || fail "the sector's bytes: $out"
[ "$(grep -c "^Contents of sector 2:$((S_SEC + 1)) " <<<"$out")" = 2 ] || fail "next sector: $out"
grep -qF "Enter command or null to read next sector.  Type ? for help." <<<"$out" || fail "prompt: $out"
# Past the end of the disk and on a disk the file system lacks.
run 1 "$db fs1 sector 2:3000000"
expect 0 "RC=34 reading sector 2:3000000"
run 1 "$db fs1 sector 9:5"
expect 0 "RC=22 reading sector 9:5"

# --- comparisons and a copy ---
run 1 "$db fs1 comp 2:$S_SEC 2:$S_SEC 4"
expect 0 "  All sectors identical"
run 1 "$db fs1 comp 2:$S_SEC 2:$((S_SEC + 1)) 1"
expect 0 "  Mismatch after 0 sectors with mismatch in 2:$S_SEC = 0x2:$(printf %X $S_SEC) and 2:$((S_SEC + 1)) = 0x2:$(printf %X $((S_SEC + 1))) at byte 0"
run 1 "$db fs1 comp 2:2097150 2:$S_SEC 4"
expect 0 "RC=34 reading sector 2:2097150"
expect 0 "  Sectors not compared: a read failed"
grep -q "identical" <<<"$out" && fail "a failed read was compared: $out"
run 1 "$db fs1 comp 1:10 1:10 -5"
expect 0 "Sector count -5 is out of range [1..2048]"
size_before=$(stat -c %s "$d2")
run 1 "$db fs1 copy 2:$S_SEC 2:2097150 4"
expect 0 "RC=34 writing sector 2:2097150"
[ "$(stat -c %s "$d2")" = "$size_before" ] || fail "a copy past the end grew the disk"
run 1 "$db fs1 copy 2:$S_SEC 2:$((S_SEC + 5)) 1"
expect 0 "Copying 1 sectors at 2:$S_SEC = 0x2:$(printf %X $S_SEC) to 2:$((S_SEC + 5)) = 0x2:$(printf %X $((S_SEC + 5))):"
[ "$(dd if="$d2" bs=512 skip=$((S_SEC + 5)) count=1 2>/dev/null | head -c 8)" = KARVTEST ] ||
  fail "the copy is not on disk"

# --- on the mounted file system: no layout change, an inode-map state ---
mount_ok 1
run 1 "$db fs1 patch imap scatter"
expect 0 "Can't change imap format: file system in use"
run 1 "$db fs1 patch bmap cluster"
expect 0 "Can't change allocation map format: file system in use"
run 1 "printf 'set 12 3\nshow 12\nquit\n' | $inject fs1 imap"
has "Inode status: InodeFree"
run 1 "printf hello-world-data > /mnt/fs1/f && stat -c %i /mnt/fs1/f"
ino=$out
unmounted_ok
# The injector's data change, seen through the next mount.
run 1 "printf 'show\ncommit\nquit\n' | $inject fs1 data $ino 2 4 ab"
expect 0 "Changing data at 2 to ab for 4 bytes"
has "block 0:0, len 4"
has "  *heababworld-data"
mount_ok 1
run 1 "cat /mnt/fs1/f"
expect 0 "heababworld-data"
unmounted_ok
# The listing and the root directory's entries.
run 1 "$db fs1 ls 0 $ino"
expect 0 "    inode       gen    uid    gid       size      space     mode nlink      atime               mtime               ctime        flags"
grep -q "^ *$ino .* 16 .* -rw-r--r-- 1 " <<<"$out" || fail "the file's summary line: $out"
run 1 "$db fs1 lsdir 3"
expect 0 "Directory for inode 3 snap 0 filesize 8192 replicas 2"
grep -q "\"f\"$" <<<"$out" || fail "no entry f: $out"
# The injector's address change: the first data pointer becomes null; the
# inode keeps its old checksum, which no longer matches.
run 1 "printf 'commit\nquit\n' | $inject fs1 blockAddr $ino data 0 null"
expect 0
run 1 "$db fs1 inode $ino"
has "    0: (null)         ...        67: (null)  "
grep -q "is INVALID (computed checksum=" <<<"$out" || fail "the address change's checksum: $out"

# --- inode patches read back ---
run 1 "$db fs1 patch inode 100 status user"
expect 0 "Changing file status from DELETED (0) to USERFILE (1)"
expect 0 "  recomputing inode's checksum."
run 1 "$db fs1 patch inode 100 fb +10"
expect 0 "Changing number of full blocks from 0 to 10"
run 1 "$db fs1 patch inode 100 fb -3"
expect 0 "Changing number of full blocks from 10 to 7"
run 1 "$db fs1 patch inode 100 datarepl +1"
expect 0 "Changing current data replicas from 0 to 1"
run 1 "$db fs1 patch inode 100 sb 300"
expect 0 "Value 300 does not fit the field \"sb\""
run 1 "$db fs1 patch inode 100 nosuch 1"
expect 0 "Invalid patch inode parameter\"nosuch\"."
run 1 "$db fs1 inode 100"
expect 0 "  fileSize=0 nFullBlocks=7"
expect 0 "  currentDataReplicas=1 maxDataReplicas=0"
grep -q '^  checksum=0x[0-9A-F]\{8\} is Valid$' <<<"$out" || fail "patched checksum: $out"
ck=$(grep -o 'checksum=0x[0-9A-F]*' <<<"$out" | cut -c12- | sed 's/^0*//')
run 1 "$db fs1 patch inode 100 cksm override"
expect 0 "Changing checksum from 0x$ck to 0x42"
grep -q "recomputing" <<<"$out" && fail "an override was recomputed: $out"
run 1 "$db fs1 inode 100"
expect 0 "  checksum=0x00000042 is OVERRIDE"
# An address patch of a direct inode's pointer, in the inode itself.
run 1 "$db fs1 patch inode 100 indlvl direct"
expect 0 "Changing indirection level from 0 to 1"
run 1 "$db fs1 patch inode 100 maxdatarepl 1"
run 1 "$db fs1 patch inode 100 maxmetarepl 1"
run 1 "$db fs1 patch addr 100 root 2 2:777"
expect 0 "Setting block 2 at level 1 from -1:-1 to 2:777"
expect 0 "Writing pseudo indirect block in inode"
run 1 "$db fs1 inode 100"
grep -qF "$(printf ' %4d: %d:%-6d' 2 2 777)" <<<"$out" || fail "the patched pointer: $out"
grep -q '^  checksum=0x[0-9A-F]\{8\} is Valid$' <<<"$out" || fail "address patch checksum: $out"
run 1 "$db fs1 patch addr 100 0 0 null"
expect 0 "Invalid patch addr level parameter 0, range 1 to 1."

# --- the fault injector on the unmounted file system ---
run 1 "printf 'commit\nquit\n' | $inject fs1 metadata 100 fb +3"
expect 0 "Changing number of full blocks from 7 to 10"
expect 0 "  checksum=0x00000042"
run 1 "$db fs1 inode 100"
expect 0 "  fileSize=0 nFullBlocks=10"
expect 0 "  checksum=0x00000042 is OVERRIDE"
run 1 "printf 'commit\nquit\n' | $inject fs1 metadata 99999999 fb 1"
expect 0 "Inode number out of range"
has "Inode 99999999 could not be read; nothing is written."
run 1 "printf 'cksm\ncommit\nquit\n' | $inject fs1 metadata 100"
has "Changing checksum from 0x42 to 0x84"
run 1 "$db fs1 inode 100"
grep -q "^  checksum=0x00000084 is INVALID (computed checksum=0x[0-9A-F]\{8\})$" <<<"$out" || fail "the doubled checksum: $out"

# Unmounted, the layout changes and the file system needs the checker.
run 1 "$db fs1 patch bmap cluster"
expect 0 "The allocation map format was changed."
expect 0 "You must now run qxfsck and allow it to correct the block allocation map."
run 1 "$db fs1 patch bmap cluster"
expect 0 "No allocation map format change necessary"
run 1 "$db fs1 desc"
grep -q "^  block map cluster: " <<<"$out" || fail "the new layout: $out"
echo PASS
