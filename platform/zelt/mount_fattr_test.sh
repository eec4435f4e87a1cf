#!/usr/bin/env bash
# The per-file commands of the user library on real daemons (two nodes: the
# hints need a cluster of several nodes), each checked by its effect beside
# what ordinary programs see: buffering and replication, a preallocation in
# stat's blocks at once, hints (a multiple access range hint's blocks read
# by the prefetch workers, then served from their buffers), bad requests,
# the by-inode commands (an image put on a file paged in meanwhile through
# its mapping makes no drop of the mapped pages wait out its time) and
# their refusal to an ordinary user, the inode scan, the file-system
# handles, the lock test's figures; then the file-identification command
# (44) naming the file whose blocks the test wrote, and its refusals.
#   mount_fattr_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR PROBE
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
probe=$(realpath "$6")
fileid=$(cd "$(dirname "$karvd")/../cfgmgr" && pwd)/karvfileid_test
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2
mount_ok 2
mount_ok 1
f=/mnt/fs1/data
P="$probe"

# probe I ARGS...: the probe on node I; expect RC and the line "rc=..." too.
probe_ok() { run 1 "$P $*"; expect 0 "rc=0 errno=0"; }
probe_err() { local e=$1; shift; run 1 "$P $*"; expect 1 "rc=-1 errno=$e"; }

on 1 "head -c 2097152 /dev/urandom > $f && sync $f"

# Buffering and replication.
probe_ok buffering $f 4
grep -qx "set=0 get=0 buffering=4" <<<"$out" || fail "buffering: $out"
probe_ok repl $f
grep -qx "data=1 maxdata=2 meta=1 maxmeta=2 status=0" <<<"$out" || fail "replication: $out"

# A preallocation: the blocks at once in stat on this node, and on the other.
on 1 "touch /mnt/fs1/pre"
probe_ok prealloc /mnt/fs1/pre 0 1048576
[ "$(on 1 'stat -c "%s %b" /mnt/fs1/pre')" = "1048576 2048" ] ||
  fail "preallocated: $(on 1 'stat -c "%s %b" /mnt/fs1/pre')"
wait_on 2 '[ "$(stat -c %b /mnt/fs1/pre)" = 2048 ]' 15 || fail "node 2: $(on 2 'stat /mnt/fs1/pre')"
probe_ok prealloc /mnt/fs1/pre 0 0
probe_err EACCES prealloc /mnt/fs1/pre 0 4096 ro
probe_err EINVAL prealloc /mnt/fs1/pre -1 4096

# Hints: each kind, and the error offset of a bad record.
probe_ok hint $f access 0 0
probe_ok hint $f access 262144 262144 w
probe_ok hint $f free 0 0
probe_ok hint $f clear
probe_ok hint $f cancel
probe_err EINVAL hint $f access -5 10
grep -qx "erroroffset=16" <<<"$out" || fail "access -5: $out"
probe_err EINVAL hint $f raw 24 1001 24          # a record of the wrong length
grep -qx "erroroffset=16" <<<"$out" || fail "wrong length: $out"
probe_err EINVAL hint $f raw 24 4711 8           # a type not known
probe_err EINVAL hint $f raw 12 0 0              # shorter than its header
probe_ok hint $f raw 16 0 0                      # the header alone
probe_err EINVAL hint $f ds                      # a map naming a node outside the cluster
grep -qx "erroroffset=40" <<<"$out" || fail "ds: $out"

# The multiple access range hint: the prefetch workers read the blocks, the
# reads that follow find them.
prefetched() {
  on 1 "$bin/karvadm dump iocounters" | awk '/^  Prefetch worker:/ { p = 1; next }
    p && /read data/ { n = $1 } /^  [^ ]/ { p = 0 } END { print n + 0 }'
}
before=$(prefetched)
probe_ok hint $f clear
probe_ok readhinted $f 262144 4 5 6 7
# The instance's buffer budget bounds how many are taken; the count says.
accepted=$(sed -n 's/^accepted=//p' <<<"$out")
[ "${accepted:-0}" -ge 1 ] || fail "accepted: $out"
[ "$(grep -c 'bytes=262144' <<<"$out")" = 4 ] || fail "hinted reads: $out"
[ "$(prefetched)" -ge $((before + accepted)) ] || fail "prefetch worker reads $before -> $(prefetched)"
on 1 "cmp <(cat $f) $f" || fail "the data changed"

# The whole attribute image: taken from a file with a user and a trusted
# attribute and an ACL, stored onto another file (whose own attribute goes),
# seen so on the other node; no image clears them; bad images are refused
# and change nothing.
A=/mnt/fs1/a1 B=/mnt/fs1/a2 ed="python3 $src/platform/zelt/attr_image.py"
on 1 "touch $A $B && setfattr -n user.k -v v1 $A && setfattr -n trusted.t -v tv $A &&
      setfacl -m u:1234:r $A && setfattr -n user.old -v o $B"
attrs() { on "$1" "getfattr -d -m - --absolute-names $2 | sed 1d; getfacl -cp $2"; }
probe_ok getattrs $A /tmp/img
size=$(sed -n 's/^size=//p' <<<"$out")
[ "$size" = "$(on 1 'stat -c %s /tmp/img')" ] && [ "$size" -gt 16 ] || fail "image size: $out"
probe_ok putattrs $B /tmp/img
[ "$(attrs 2 $B)" = "$(attrs 1 $A)" ] || fail "stored image: $(attrs 2 $B) / $(attrs 1 $A)"
grep -q "user:1234:r--" <<<"$(attrs 2 $B)" || fail "no ACL: $(attrs 2 $B)"
probe_err ENOSPC getattrs $A /tmp/x 16
grep -qx "size=$size" <<<"$out" || fail "size needed: $out"
for bad in magic size0; do
  on 1 "$ed $bad /tmp/img /tmp/bad"
  probe_err EINVAL putattrs $B /tmp/bad
done
run 1 "setpriv --reuid=1234 --regid=1234 --clear-groups $P putattrs $B /tmp/img"
expect 1 "rc=-1 errno=EACCES"
# An image in the file's own mapping, in a page not read in yet: the host's
# copy of it cannot have the page read while the command holds the file, and
# fails as at a bad address; the file is as it was, and reads.
on 1 "head -c 8192 /dev/zero | tr '\\0' x > /mnt/fs1/a5 && chown 1234 /mnt/fs1/a5"
run 1 "timeout 60 setpriv --reuid=1234 --regid=1234 --clear-groups $P putmapped /mnt/fs1/a5"
expect 1 "rc=-1 errno=EFAULT"
[ "$(on 1 'tr -d x < /mnt/fs1/a5 | wc -c; stat -c %s /mnt/fs1/a5')" = $'0\n8192' ] ||
  fail "after the mapped image: $(on 1 'od -c /mnt/fs1/a5 | head; stat /mnt/fs1/a5')"
on 1 "$ed appid /tmp/img /tmp/bad 1 && chown 1234 $B"
run 1 "setpriv --reuid=1234 --regid=1234 --clear-groups $P putattrs $B /tmp/bad"
expect 1 "rc=-1 errno=EPERM"
[ "$(attrs 2 $B)" = "$(attrs 1 $A)" ] || fail "changed by a refused image: $(attrs 2 $B)"
probe_ok putattrs $B -
[ -z "$(on 2 "getfattr -d -m - $B")" ] || fail "left after no image: $(attrs 2 $B)"
# An image of the other byte order.
on 1 "touch /mnt/fs1/a3 /mnt/fs1/a4 && setfattr -n user.x -v abc /mnt/fs1/a3"
probe_ok getattrs /mnt/fs1/a3 /tmp/img3
on 1 "$ed swap /tmp/img3 /tmp/img3s"
probe_ok putattrs /mnt/fs1/a4 /tmp/img3s
[ "$(on 2 'getfattr --only-values -n user.x /mnt/fs1/a4')" = abc ] || fail "swapped image: $(attrs 2 /mnt/fs1/a4)"

# Codes: one not known (its result word too), the super-user's commands
# refused to an ordinary user, a file of another file system.
run 1 "$P code $f 77"
expect 1 "result=22"
on 1 "chmod 666 $f"
for args in "iopen $f 3" "code $f 97" "iscan $f" "lockperf $f 10"; do
  run 1 "su nobody -s /bin/bash -c '$P $args'"
  expect 1 "rc=-1 errno=EPERM"
done
run 1 "echo x > /tmp/notkarv; $P repl /tmp/notkarv"
expect 1 "rc=-1 errno=ENOTTY"

# By inode as root: the file's mode and size; inode 2 is none.
ino=$(on 1 "stat -c %i $f")
probe_ok iopen $f "$ino"
grep -q "mode=100666 size=2097152 blockMark=0" <<<"$out" || fail "iopen: $out"
probe_err ENOENT iopen $f 2
# The inode scan lists every inode of the inode file in use, the root
# directory and the file (whose inode its fsync wrote) among them, each once.
probe_ok iscan $f
grep -qEx "inode=3 mode=[0-7]*40755 size=[0-9]+" <<<"$out" || fail "iscan root: $out"
grep -qEx "inode=$ino mode=[0-7]*100[0-7]{3} size=2097152" <<<"$out" || fail "iscan file: $out"
[ "$(grep '^inode=' <<<"$out" | sort | uniq -d)" = "" ] || fail "iscan twice: $out"

# Transfers by inode number (root only), each seen by ordinary programs on
# the other node: a directory's entries as ls lists them, data read as dd
# reads it, written and cleared, a link's target, an attribute image taken
# and stored; then a restore's inodes (a file and a link) made at free
# numbers, entered in a directory, written, and read on node 2.
on 1 "mkdir /mnt/fs1/bi && echo one > /mnt/fs1/bi/a && ln -s /some/target /mnt/fs1/bi/l &&
      head -c 600000 /dev/urandom > /mnt/fs1/bi/w && setfattr -n user.k -v val /mnt/fs1/bi/a && sync"
dino=$(on 1 "stat -c %i /mnt/fs1/bi")
for len in 4096 40; do   # 40 bytes: one entry a call
  probe_ok idir $f "$dino" $len
  got=$(grep -v '^rc=' <<<"$out" | awk '{ print $1, $2 }' | sort)
  want=$(on 2 "ls -ai /mnt/fs1/bi" | awk '{ print $2, $1 }' | sort)
  [ "$got" = "$want" ] || fail "idir $len: $got / $want"
done
wino=$(on 1 "stat -c %i /mnt/fs1/bi/w")
probe_ok iread $f "$wino" 1000 300000 /tmp/iread.out
grep -qx "bytes=300000 offset=301000" <<<"$out" || fail "iread: $out"
on 1 "cmp /tmp/iread.out <(dd if=/mnt/fs1/bi/w bs=1000 skip=1 count=300 status=none)" || fail "iread data"
probe_ok iread $f "$wino" 599990 100 /tmp/iread.out
grep -qx "bytes=10 offset=600000" <<<"$out" || fail "iread at the end: $out"
on 1 "head -c 5000 /dev/urandom > /mnt/fs1/iw.in"
probe_ok iwrite $f "$wino" 262000 /mnt/fs1/iw.in
grep -qx "bytes=5000 offset=267000" <<<"$out" || fail "iwrite: $out"
wait_on 2 "cmp -s /mnt/fs1/iw.in <(dd if=/mnt/fs1/bi/w bs=1000 skip=262 count=5 status=none)" 15 ||
  fail "node 2 does not read the by-inode write"
blocks=$(on 1 "stat -c %b /mnt/fs1/bi/w")
probe_ok ihole $f "$wino" 0 524288
wait_on 2 "[ \"\$(head -c 524288 /mnt/fs1/bi/w | tr -d '\\0' | wc -c)\" = 0 ] && [ \"\$(stat -c %s /mnt/fs1/bi/w)\" = 600000 ]" 15 ||
  fail "node 2 after the hole: $(on 2 'stat /mnt/fs1/bi/w')"
wait_on 1 "[ \$(stat -c %b /mnt/fs1/bi/w) -lt $blocks ]" 15 || fail "hole kept its blocks: $blocks"
probe_ok ilink $f "$(on 1 'stat -c %i /mnt/fs1/bi/l')"
grep -qx "link=/some/target" <<<"$out" || fail "ilink: $out"
ano=$(on 1 "stat -c %i /mnt/fs1/bi/a")
on 1 "touch /mnt/fs1/bi/b"
probe_ok igetattrs $f "$ano" /tmp/iimg
probe_ok iputattrs $f "$(on 1 'stat -c %i /mnt/fs1/bi/b')" /tmp/iimg
wait_on 2 "[ \"\$(getfattr --only-values -n user.k /mnt/fs1/bi/b 2>/dev/null)\" = val ]" 15 ||
  fail "image by inode on node 2: $(attrs 2 /mnt/fs1/bi/b)"
# An image put by inode on a file whose mapping another thread pages in:
# the command drops the kernel's pages only once it let the file go, so no
# drop waits out its time for a page-in that waits for the command's lock.
on 1 "head -c 4194304 /dev/urandom > /mnt/fs1/pm"
ran_out() { on 1 "grep -c 'went on without the kernel' /tmp/host.log || true"; }
before=$(ran_out)
probe_ok iputfaulting /mnt/fs1/pm 20
[ "$(ran_out)" = "$before" ] ||
  fail "drops of mapped pages that waited out their time: $before before, $(ran_out) after"
# Free inode numbers for the restore: past every one the scan lists.
probe_ok iscan $f
top=$(sed -n 's/^inode=\([0-9]*\) .*/\1/p' <<<"$out" | sort -n | tail -1)
n1=$((top + 7)) n2=$((top + 8))
probe_ok icreate /mnt/fs1 $n1 0100640
grep -qx "gen=70000 mode=100640 size=0" <<<"$out" || fail "icreate: $out"
probe_ok icreate /mnt/fs1 $n2 0120777 /restored/target
probe_ok ientry /mnt/fs1 "$dino" restored $n1 8
probe_ok ientry /mnt/fs1 "$dino" rlink $n2 10
on 1 "echo restored-data > /tmp/r.in"
probe_ok iwrite $f $n1 0 /tmp/r.in
wait_on 2 "[ \"\$(cat /mnt/fs1/bi/restored 2>/dev/null)\" = restored-data ]" 15 ||
  fail "restored file on node 2: $(on 2 'ls -li /mnt/fs1/bi')"
[ "$(on 2 'stat -c "%i %a %U" /mnt/fs1/bi/restored; readlink /mnt/fs1/bi/rlink')" = "$n1 640 root
/restored/target" ] || fail "restored on node 2: $(on 2 'ls -li /mnt/fs1/bi')"
[ "$(on 1 'cat /mnt/fs1/bi/restored')" = restored-data ] || fail "restored on node 1"
# Bad input, nothing changed: an entry that exists, a name with a slash, a
# damaged attribute record's checksum, a number in use for a new inode by
# an ordinary user, every by-inode command by an ordinary user.
probe_err EEXIST ientry /mnt/fs1 "$dino" a $n1 8
probe_err EINVAL ientry /mnt/fs1 "$dino" x/y $n1 8
probe_err ENOTDIR icreate $f $((top + 9)) 0100600
probe_err EISDIR iread $f "$dino" 0 10 /tmp/x
probe_err EISDIR iwrite $f "$dino" 0 /tmp/r.in
probe_err ENOENT iread $f $((top + 9)) 0 10 /tmp/x
for args in "iread $f $wino 0 10 /tmp/x" "iwrite $f $wino 0 /tmp/r.in" "ihole $f $wino 0 10" "idir $f $dino" \
            "igetattrs $f $ano /tmp/x" "icreate /mnt/fs1 $((top + 9)) 0100600" "ientry /mnt/fs1 $dino z $n1 8"; do
  run 1 "setpriv --reuid=65534 --regid=65534 --clear-groups $P $args"
  expect 1 "rc=-1 errno=EPERM"
done
[ "$(on 2 'ls /mnt/fs1/bi | tr "\n" " "')" = "a b l restored rlink w " ] || fail "entries after refusals: $(on 2 'ls /mnt/fs1/bi')"
for i in 1 2; do
  on "$i" "[ -z \"\$(cat /tmp/d.rc 2>/dev/null)\" ] && ! grep -q 'Assert' /tmp/d.err" ||
    fail "node $i's daemon after the by-inode commands: $(on "$i" 'tail -5 /tmp/d.err')"
done

# Handles: by name (also with "/dev/"), the names and the path by handle
# (the 8-byte path buffer gets the size needed), the same through a file;
# an ordinary user gets a handle but nothing by it.
for fs in fs1 /dev/fs1; do
  probe_ok handle $f $fs
  grep -q "^fsname=fs1 rc=0 path rc=-1 errno=E2BIG needed=9 snapname='' rc=0 snapId=0 blockSize=262144" <<<"$out" ||
    fail "handle of $fs: $out"
  grep -qx "through the file: rc=0 same=1" <<<"$out" || fail "handle through the file: $out"
done
probe_err ENOENT handle $f nofs
run 1 "su nobody -s /bin/bash -c '$P handle $f fs1'"
grep -q "^fsname= rc=-1 path rc=-1 errno=EPERM" <<<"$out" || fail "handle as nobody: $out"

# The lock test prints its figures beside a raw futex round trip.
probe_ok lockperf $f 20000
grep -q "^reference: raw futex round trip" <<<"$out" || fail "lock test: $out"
grep -q "^test 7 result 22 " <<<"$out" || fail "lock test 7: $out"
echo "$out" | grep -E "^(test|reference)" >&2

# vrchattr: its refusals before any file is touched, and a name that cannot
# be opened counted as one error while the other file is still tried.
# Replication changes, twice, by an ordinary user who may write the file:
# the daemon lives on and the file reads back whole.
chattr=$(cd "$bin/../util" && pwd)/vrchattr
on 1 "head -c 65536 /dev/urandom > /mnt/fs1/r1 && chmod 666 /mnt/fs1/r1 && md5sum < /mnt/fs1/r1 > /tmp/r1.md5"
for k in 1 2; do
  run 1 "setpriv --reuid=65534 --regid=65534 --clear-groups $chattr -r 2 /mnt/fs1/r1"
  expect 0
done
sleep 2
run 1 "md5sum < /mnt/fs1/r1 | cmp - /tmp/r1.md5 && echo same"
expect 0 "same"
for i in 1 2; do
  on "$i" "[ -z \"\$(cat /tmp/d.rc 2>/dev/null)\" ] && ! grep -q 'Assert' /tmp/d.err" ||
    fail "node $i's daemon after the replication changes: $(on "$i" 'tail -5 /tmp/d.err')"
done
run 1 "$chattr -r 0 /mnt/fs1/r1"
expect 1 "Value '0' for option '-r' is incorrect."
run 1 "$chattr -R 3 /mnt/fs1/r1"
expect 1 "Value '3' for option '-R' is out of range.  Valid values are 1 through 2."
run 1 "$chattr -D maybe /mnt/fs1/r1"
expect 1 "Value for option '-D' is incorrect.  Valid values are no, yes."
run 1 "$chattr /mnt/fs1/r1"
[ "$rc" = 1 ] || fail "no option: $rc $out"
run 1 "$chattr -D yes /mnt/fs1/none /mnt/fs1/r1"
expect 1
grep -q "^/mnt/fs1/none: Open failed: No such file or directory" <<<"$out" || fail "open: $out"
[ "$(on 2 'getfattr --only-values -n user.DIRECTIO /mnt/fs1/r1 | od -An -tx1')" = " 01" ] ||
  fail "-D yes: $(on 2 'getfattr -d -e hex /mnt/fs1/r1')"
# The attribute makes plain opens direct: a buffered read and an unaligned
# write of the file go past the cache (the daemon serves the file disks'
# direct requests, type 40); -D no makes them buffered again.
dio_served() { on "$1" "$bin/karvadm dump mb" | awk '$2 == "type" && $3 == 40 { n = $1 } END { print n + 0 }'; }
r1sum=$(on 1 "cat /tmp/r1.md5")
for i in 1 2; do
  before=$(dio_served "$i")
  run "$i" "[ \"\$(md5sum < /mnt/fs1/r1)\" = '$r1sum' ] && echo same"
  expect 0 "same"
  after=$(dio_served "$i")
  [ "$after" -gt "$before" ] || fail "node $i: a DIRECTIO file's read was not direct: $before, then $after"
done
run 2 "printf abc | dd of=/mnt/fs1/r1 bs=3 seek=1 conv=notrunc status=none && head -c 6 /mnt/fs1/r1 | tail -c 3"
expect 0 "abc"
run 1 "$chattr -D no /mnt/fs1/r1 && head -c 6 /mnt/fs1/r1 | tail -c 3"
expect 0 "abc"
before=$(dio_served 1)
run 1 "cat /mnt/fs1/r1 > /dev/null && echo read"
expect 0 "read"
[ "$(dio_served 1)" = "$before" ] || fail "a read after -D no was direct"

# File identification: the sectors of the file's second block, half of the
# first, and one range on the other disk name the file.
run 1 "$bin/vrdbfs fs1 inode $ino"
expect 0
read -r d0 s0 d1 s1 _ < <(awk '/Disk pointers:/ { p = 1; next }
  p { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+:[0-9]+$/) { split($i, a, ":"); printf "%s %s ", a[1], a[2] } }
  END { print "" }' <<<"$out")
[ -n "${s1:-}" ] || fail "no block addresses: $out"
disk() { echo "$disks/d$1"; }
on 1 "printf '# blocks of data\n$(disk "$d0"):$((s0 + 256))-$((s0 + 300))\n$(disk "$d1"):$s1-$s1\n' > /tmp/fid"
run 1 "$fileid fs1 -F /tmp/fid"
expect 0
grep -qE "^$ino [0-9]+ 0$" <<<"$out" || fail "file not found: $out"
# Ranges outside the file's blocks find nothing.
on 1 "printf '$(disk "$d0"):1000000-1000001\n' > /tmp/fid"
run 1 "$fileid fs1 -F /tmp/fid"
expect 0
! grep -q "^$ino " <<<"$out" || fail "found outside: $out"
# Bad input: each a clear error, nothing searched.
bad() { on 1 "printf '$1\n' > /tmp/fid"; run 1 "$fileid fs1 -F /tmp/fid"; [ "$rc" != 0 ] || fail "'$1' accepted"
  grep -qF -- "$2" <<<"$out" || fail "'$1': no '$2' in: $out"; }
bad "$(disk 1):5" "Value '5' for option 'PhysAddr2' is incorrect."
bad "nodisk:1-2" "Disk 'nodisk' is incorrect."
bad "$(disk 1):5-99999999" "out of range"
bad "$(disk 1):9-5" "out of range"
bad "$(disk 1):x-5" "Value 'x' for option 'PhysAddr1' is incorrect."
on 1 "for i in \$(seq 257); do echo '$(disk 1):600000-600001'; done > /tmp/fid"
run 1 "$fileid fs1 -F /tmp/fid"
[ "$rc" != 0 ] && grep -qF "qxfileid can only handle a maximum of 256 disk addresses." <<<"$out" ||
  fail "257 ranges: $rc $out"
on 1 "head -n 256 /tmp/fid > /tmp/fid256"
run 1 "$fileid fs1 -F /tmp/fid256"
expect 0
run 1 "$fileid fs1"
[ "$rc" != 0 ] || fail "no descriptor accepted"
# The incremental read (as root): a whole file and a sparse one without an
# older snapshot (a negative older id: the live file is never the newer of
# two); nothing between two snapshots for a file unchanged between them,
# then what node 2 changed: an overwritten block, a hole filled, an
# append; one record a call; a snapshot's own map; refusals.
B=262144
on 1 "mkdir /mnt/fs1/incdir && head -c $((8 * B)) /dev/urandom > /mnt/fs1/inc && cp /mnt/fs1/inc /mnt/fs1/keep && for k in 0 2 4; do
        dd if=/dev/urandom of=/mnt/fs1/sp bs=$B seek=\$k count=1 conv=notrunc status=none; done && sync"
# ireadx ARGS... EXPECTED: the records and the number of calls, on one line.
ireadx() { local want=${*: -1}; probe_ok ireadx "${@:1:$#-1}"
  got=$(grep -v '^rc=' <<<"$out" | tr '\n' ' '); [ "$got" = "$want " ] || fail "ireadx ${*:1:$#-1}: $got, not $want"; }
ireadx /mnt/fs1/inc -1 "data 0 $((8 * B)) calls=1"
ireadx /mnt/fs1/sp -1 "data 0 $B hole $B $((2 * B)) data $((2 * B)) $((3 * B)) hole $((3 * B)) $((4 * B)) data $((4 * B)) $((5 * B)) calls=1"
ireadx /mnt/fs1/inc -1 $((3 * B + 5)) "data 0 $((3 * B + 5)) calls=2"
probe_err ERANGE ireadx /mnt/fs1/inc 0
on 1 "setfattr -n user.s -v before /mnt/fs1/sp"
run 1 "$bin/vrcrsnapshot fs1 inc1"
expect 0
# The first attribute change after a snapshot copies the attribute file
# into it; both daemons live on.
on 1 "setfattr -n user.s -v after /mnt/fs1/sp"
on 2 "setfattr -n user.t -v new /mnt/fs1/inc"
[ "$(on 1 'getfattr --only-values -n user.s /mnt/fs1/sp; getfattr --only-values -n user.t /mnt/fs1/inc')" = afternew ] ||
  fail "attributes after the snapshot: $(on 1 'getfattr -d /mnt/fs1/sp /mnt/fs1/inc')"
for i in 1 2; do
  on "$i" "[ -z \"\$(cat /tmp/d.rc 2>/dev/null)\" ] && ! grep -q 'Assert' /tmp/d.err" ||
    fail "node $i's daemon after the attribute change: $(on "$i" 'tail -5 /tmp/d.err')"
done
snap=$(on 1 "$bin/vrlssnapshot fs1" | awk '$1 == "inc1" { print $2 }')
[ -n "$snap" ] || fail "no snapshot id: $(on 1 "$bin/vrlssnapshot fs1")"
on 2 "dd if=/dev/urandom of=/mnt/fs1/inc bs=$B seek=3 count=1 conv=notrunc status=none &&
      dd if=/dev/urandom of=/mnt/fs1/sp bs=$B seek=1 count=1 conv=notrunc status=none &&
      head -c $B /dev/urandom >> /mnt/fs1/inc && sync"
ireadx /mnt/fs1/.snapshots/inc1/inc 0 "data 0 $((8 * B)) calls=1"
probe_err ERANGE ireadx /mnt/fs1/inc "$snap"
probe_err ERANGE ireadx /mnt/fs1/.snapshots/inc1/inc "$snap"
probe_err EISDIR ireadx /mnt/fs1/.snapshots/inc1/incdir 0
probe_err EINVAL ireadx /mnt/fs1/.snapshots/inc1/inc 0 0x7FFFFFFFFFFFFFFF 19
run 1 "setpriv --reuid=65534 --regid=65534 --clear-groups $P ireadx /mnt/fs1/.snapshots/inc1/inc 0"
expect 1 "rc=-1 errno=EPERM"

# The latest-snapshot entry of the root directory: the newest snapshot, on
# both nodes, for an ordinary user too; a newer snapshot takes its place.
run 1 "$bin/vrsnaplatest fs1 -s latest"
expect 0
for i in 1 2; do
  run "$i" "setpriv --reuid=65534 --regid=65534 --clear-groups cmp /mnt/fs1/latest/sp /mnt/fs1/.snapshots/inc1/sp && stat -c %F /mnt/fs1/latest"
  expect 0 "directory"
done
# The kernel's cached entry goes with the snapshot on every node, the one
# that made it too.
for i in 1 2; do on "$i" "md5sum < /mnt/fs1/inc > /tmp/inc.md5 && ls /mnt/fs1/latest/ > /dev/null"; done
run 1 "$bin/vrcrsnapshot fs1 inc2"
expect 0
for i in 1 2; do
  on "$i" "md5sum < /mnt/fs1/latest/inc | cmp -s - /tmp/inc.md5" ||
    fail "node $i: latest after a new snapshot: $(on "$i" 'ls -la /mnt/fs1/latest/')"
done
# A change under it is refused as in the snapshot's own directory.
run 1 "touch /mnt/fs1/.snapshots/inc2/new"
refused=$out
run 1 "touch /mnt/fs1/latest/new"
[ "$rc" != 0 ] && [ "${out/latest/.snapshots\/inc2}" = "$refused" ] || fail "write into latest: $rc $out / $refused"
# The incremental read from inc1 to inc2, taken after node 2's changes.
snap2=$(on 1 "$bin/vrlssnapshot fs1" | awk '$1 == "inc2" { print $2 }')
[ -n "$snap2" ] && [ "$snap2" -gt "$snap" ] || fail "snapshot ids: $(on 1 "$bin/vrlssnapshot fs1")"
ireadx /mnt/fs1/.snapshots/inc2/keep "$snap" "calls=1"
ireadx /mnt/fs1/.snapshots/inc2/inc "$snap" "data $((3 * B)) $((4 * B)) data $((8 * B)) $((9 * B)) calls=1"
ireadx /mnt/fs1/.snapshots/inc2/inc "$snap" 0x7FFFFFFFFFFFFFFF 20 "data $((3 * B)) $((4 * B)) data $((8 * B)) $((9 * B)) calls=2"
ireadx /mnt/fs1/.snapshots/inc2/sp "$snap" "data $B $((2 * B)) calls=1"
echo "mount_fattr: ok" >&2
