#!/usr/bin/env bash
# Bulk status queries on two real nodes with karvdm: node 2 makes 1000
# files of several kinds, sizes, owners and modes; node 1's scan of the
# file system lists each of them once with what stat says of it, in one
# buffer or in many small ones, and a directory scan lists its entries
# likewise; a file's allocation is given in resident and hole extents, and
# its sync by handle writes it, the mount information names the mounting
# nodes; a
# buffer too small for one record, a token of no event, and non-root
# callers, are refused; a handle taken on the other node reads a file not
# cached here, unless the file was removed.
#   dm_bulk_test.sh SOURCE_DIR BUILD_DIR
. "$(dirname "$0")/dm_test_env.sh" "$1" "$2" dmb

out=$(bash "$src/scripts/cluster-up.sh" --dmapi "$name" 2 2>&1) || fail "cluster-up: $out"

# 1000 files on node 2: regular files of 0 to 300 KB, directories,
# symbolic links, fifos, hard links, other owners and modes; each synced so
# that its inode is on disk for the scan.
on 2 'set -e; cd /mnt/fs1; mkdir -p a b/c
  for i in $(seq 1 900); do
    d=a; [ $((i % 3)) = 0 ] && d=b/c
    head -c $(( (i * 337) % 300000 )) /dev/zero > $d/f$i
  done
  for i in $(seq 1 50); do mkdir a/d$i; done
  for i in $(seq 1 30); do ln -s f$i a/l$i; done
  for i in $(seq 1 20); do mkfifo b/p$i; done
  for i in 1 2 4 5 7; do ln a/f$i b/h$i; done
  chown 1234:5678 a/f1 a/f2 b/c/f3; chmod 4711 a/f4; chmod 0600 a/f5; chmod 1777 a/d1
  sync a/f* b/c/f* a/d* a b b/c . ; for f in a/l* b/p* b/h*; do sync -f $f 2>/dev/null || true; done'
# Symbolic links and fifos are synced through their directories above;
# a read from node 1 takes every inode's token, which writes what is left.
on 1 'find /mnt/fs1 -xdev | xargs stat -c "%i" >/dev/null'

fields='ino %i mode %f nlink %h uid %u gid %g size %s mtime %Y ctime %Z'
on 1 "find /mnt/fs1 -xdev | xargs stat -c '$fields' | sort -u | sort -n -k2" > "$work/stat" ||
  fail "stat on node 1"
n=$(wc -l < "$work/stat")
[ "$n" -ge 1000 ] || fail "only $n files to compare"

# The scan's records, as the same fields (modes printed in octal there).
# With -v named=1 each line starts with the entry's name.
fields_of() { awk -v named="${1:-0}" 'function oct(s,  v, i) { v = 0; for (i = 1; i <= length(s); i++) v = v * 8 + substr(s, i, 1); return v }
  { n = $NF; gsub(/"/, "", n); printf "%sino %s mode %x nlink %s uid %s gid %s size %s mtime %s ctime %s\n",
    named ? n " " : "", $2, oct($4), $6, $8, $10, $12, $16, $18 }'; }
pick() { fields_of | sort -n -k2; }
on 1 "karvdm bulkattr /mnt/fs1" > "$work/bulk.raw" || fail "bulkattr"
pick < "$work/bulk.raw" > "$work/bulk"
diff "$work/stat" "$work/bulk" > "$work/diff" || { head -20 "$work/diff" >&2; fail "bulkattr differs from stat"; }

# Small buffers: the same records, over many calls that go on from the
# cookie the last call left.
on 1 "karvdm bulkattr /mnt/fs1 -b 700" | pick > "$work/bulk.small" || fail "bulkattr -b 700"
cmp -s "$work/bulk" "$work/bulk.small" || fail "small buffers list other files"
# The attribute form: no file has the attribute, each is listed with no value.
on 1 "karvdm bulkall /mnt/fs1 _ZELTQA1" > "$work/bulkall" || fail "bulkall"
[ "$(grep -c 'value ""$' "$work/bulkall")" = "$n" ] || fail "bulkall: $(head -3 "$work/bulkall")"

# A directory's entries, by name, with what stat says of each; in one
# buffer or in many.
on 1 "cd /mnt/fs1/b && stat -c '%n $fields' * | sort" > "$work/dstat" || fail "stat b"
for b in 65536 500; do
  on 1 "karvdm dirattrs /mnt/fs1/b -b $b" > "$work/dir.$b" || fail "dirattrs -b $b"
  diff "$work/dstat" <(fields_of 1 < "$work/dir.$b" | sort) >&2 || fail "dirattrs -b $b differs from stat"
done
# Allocation: a file of 10 blocks with blocks 3-6 never written, made on
# node 2 and asked on node 1 (its data written there first); in one call,
# two extents at a time, from inside a hole, past the end.
on 2 'cd /mnt/fs1; dd if=/dev/urandom of=h bs=256K count=3 status=none
  dd if=/dev/urandom of=h bs=256K seek=7 count=3 conv=notrunc status=none; truncate -s 100000 e'
B=262144
[ "$(on 1 'karvdm allocinfo /mnt/fs1/h')" = "$(printf 'resident 0 %d\nhole %d %d\nresident %d %d' \
  $((3*B)) $((3*B)) $((4*B)) $((7*B)) $((3*B)))" ] || fail "allocinfo h: $(on 1 'karvdm allocinfo /mnt/fs1/h')"
[ "$(on 1 'karvdm allocinfo /mnt/fs1/h -n 2' | tail -1)" = "next $((7*B))" ] || fail "allocinfo -n 2"
[ "$(on 1 "karvdm allocinfo /mnt/fs1/h -o $((4*B+5))")" = "$(printf 'hole %d %d\nresident %d %d' \
  $((4*B+5)) $((3*B-5)) $((7*B)) $((3*B)))" ] || fail "allocinfo inside the hole"
[ -z "$(on 1 "karvdm allocinfo /mnt/fs1/h -o $((10*B))")" ] || fail "allocinfo past the end"
[ "$(on 1 'karvdm allocinfo /mnt/fs1/e')" = "hole 0 100000" ] || fail "allocinfo of a file of no blocks"
# A sync by handle puts a new file's inode on disk, where the scan reads it.
on 2 "echo hello > /mnt/fs1/s1 && karvdm sync /mnt/fs1/s1" || fail "sync"
i=$(on 2 "stat -c %i /mnt/fs1/s1")
on 2 "karvdm bulkattr /mnt/fs1" > "$work/synced"
grep -q "^ino $i .* size 6 " "$work/synced" || fail "the synced file's size on disk: $(grep "^ino $i " "$work/synced")"
# Mount information, collected on the manager: both nodes; a buffer of the
# length needed gets the record, one byte less only the length.
want="nodes 2 mountpoint /mnt/fs1 device /dev/fs1 length 78"
[ "$(on 1 "karvdm mountinfo /mnt/fs1")" = "$want" ] || fail "mountinfo: $(on 1 "karvdm mountinfo /mnt/fs1")"
[ "$(on 2 "karvdm mountinfo /mnt/fs1 78")" = "$want" ] || fail "mountinfo in 78 bytes"
[ "$(on 2 "karvdm mountinfo /mnt/fs1 77 2>/dev/null")" = "needs 78" ] || fail "mountinfo in 77 bytes"
# A token that names no event of the session.
S=$(on 1 "karvdm create q1")
msg=$(on 1 "karvdm allocinfo /mnt/fs1/h -s $S -t 1-2 2>&1") && fail "allocinfo with a bad token"
grep -q "Invalid argument" <<<"$msg" || fail "bad token: $msg"
msg=$(on 1 "karvdm bulkattr /mnt/fs1 -b 100 2>&1") && fail "a 100-byte buffer held a record"
grep -q "Argument list too long" <<<"$msg" || fail "small buffer: $msg"
msg=$(on 2 "su nobody -s /bin/bash -c 'karvdm bulkattr /mnt/fs1' 2>&1") && fail "non-root scanned"
grep -q "Operation not permitted" <<<"$msg" || fail "non-root: $msg"
msg=$(on 1 "karvdm bulkall /mnt/fs1 toolongname 2>&1") && fail "a 11-byte attribute name"
grep -q "longer than 8 bytes" <<<"$msg" || fail "long name: $msg"
# Handles taken on node 2 of files that node 1 never looked up: node 1
# reads the file by its handle, and the handle of a removed file is stale.
on 2 'cd /mnt/fs1; echo far > u1; echo gone > u2; sync u1 u2'
HU1=$(on 2 "karvdm handle /mnt/fs1/u1") && HU2=$(on 2 "karvdm handle /mnt/fs1/u2") || fail "handles of u1, u2"
on 2 "rm /mnt/fs1/u2" || fail "rm u2"
got=$(on 1 "karvdm readinvis $S $HU1 0 100 2>&1") || fail "read by a handle not cached here: $got"
[ "$got" = far ] || fail "read by a handle not cached here: $got"
msg=$(on 1 "karvdm readinvis $S $HU2 0 100 2>&1") && fail "read by the handle of a removed file"
grep -q "Stale file handle" <<<"$msg" || fail "removed file's handle: $msg"
echo "PASS: $n files"
