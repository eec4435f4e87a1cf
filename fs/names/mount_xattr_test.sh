#!/usr/bin/env bash
# Extended attributes through the mounts of two nodes, with setfattr,
# getfattr, attr, cp and rsync as users meet them: set, changed and removed
# on one node and seen on the other; who may set, read and remove which
# namespace, on either node; an attribute block filled to its end; a file's
# attributes gone with the file; cp -a and rsync -X keep them; they survive
# a node's daemon killed with -9 right after the change (the log record's
# redo, no sync) and a remount.
#   mount_xattr_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
# Three nodes, so that the two left keep quorum when one daemon is killed.
mount_cluster_up 3
for i in 3 2 1; do mount_ok "$i"; done

# as I WHO COMMAND: COMMAND on node I as user WHO ("uid:gid").
as() { run "$1" "cd /mnt/fs1 && setpriv --reuid=${2%:*} --regid=${2#*:} --clear-groups bash -c '$3'"; }
# attrs_are I PATH TEXT: getfattr -d -m - of PATH on node I, one line.
attrs_are() {
  run "$1" "cd /mnt/fs1 && getfattr -d -m - --absolute-names $2 2>&1 | grep -v '^#' | grep -v '^\$' | tr '\n' ' '"
  [ "$out" = "$3" ] || fail "node $1: $2 has '$out', not '$3'"
}

# --- set, changed and removed on one node, seen on the other ---
run 1 "cd /mnt/fs1 && echo data > f && chown 2001:2001 f && chmod 644 f &&
       setfattr -n user.k -v v1 f && setfattr -n user.gone -v x f && setfattr -n trusted.t -v T f &&
       setfattr -n security.s -v S f"
expect 0
attrs_are 2 f 'security.s="S" trusted.t="T" user.gone="x" user.k="v1" '
run 2 "cd /mnt/fs1 && setfattr -n user.k -v 'a longer value' f && setfattr -x user.gone f &&
       attr -q -s n2 -V two f"
expect 0
attrs_are 1 f 'security.s="S" trusted.t="T" user.k="a longer value" user.n2="two" '
run 1 "attr -l /mnt/fs1/f"
grep -q 'Attribute "n2" has a 3 byte value' <<<"$out" || fail "attr -l: $out"

# A file both nodes have listed while it had no attribute and no ACL (ls -l
# asks each file for two names): what one node then sets is seen at once on
# the other, and what it removes is gone there too.
run 1 "cd /mnt/fs1 && touch bare && ls -l bare && getfattr -d -m - bare"
expect 0
run 2 "cd /mnt/fs1 && ls -l bare && getfattr -n security.selinux bare; getfacl -p bare"
run 2 "cd /mnt/fs1 && setfattr -n security.b -v B bare && setfattr -n user.b -v b bare"
expect 0
attrs_are 1 bare 'security.b="B" user.b="b" '
run 2 "setfacl -m u:2002:r /mnt/fs1/bare"
expect 0
run 1 "getfacl -p /mnt/fs1/bare | grep user:2002"
expect 0 "user:2002:r--"
run 1 "cd /mnt/fs1 && setfattr -x security.b bare && setfattr -x user.b bare && setfacl -b bare"
expect 0
attrs_are 2 bare ''
run 2 "ls -l /mnt/fs1/bare | cut -c1-11"
expect 0 "-rw-r--r-- "

# --- who may do what, on the node that did not set them ---
for c in "2001:2001 setfattr -n user.o -v 1 f|0" \
         "2002:2002 setfattr -n user.o -v 1 f|Permission denied" \
         "2002:2002 getfattr -n user.k f|0" \
         "2002:2002 setfattr -x user.k f|Permission denied" \
         "2001:2001 setfattr -n trusted.x -v 1 f|Operation not permitted" \
         "2001:2001 setfattr -n security.x -v 1 f|Operation not permitted" \
         "2001:2001 getfattr -n trusted.t f|No such attribute" \
         "2002:2002 getfattr -n security.s f|0" \
         "2001:2001 setfattr -x user.none f|No such attribute" \
         "2001:2001 setfattr -n user.v -v 0x$(printf '61%.0s' $(seq 1023)) f|Invalid argument"; do
  who=${c%% *} rest=${c#* } cmd=${rest%|*} want=${c##*|}
  as 2 "$who" "$cmd"
  if [ "$want" = 0 ]; then
    expect 0
  else
    [ "$rc" != 0 ] && grep -qF "$want" <<<"$out" || fail "node 2: '$c' gave $rc: $out"
  fi
done
# A user sees no trusted. names.
as 1 2001:2001 "getfattr -d -m - f"
grep -q trusted <<<"$out" && fail "a user listed trusted. names: $out"
run 1 "chmod 600 /mnt/fs1/f"
as 2 2002:2002 "getfattr -n user.k f"
[ "$rc" != 0 ] && grep -q "Permission denied" <<<"$out" || fail "a stranger read an attribute: $out"

# --- the block's space: seven 1022-byte values fit, the eighth does not ---
big=0x$(printf '62%.0s' $(seq 1022))
run 2 "cd /mnt/fs1 && touch full && for i in 1 2 3 4 5 6 7; do setfattr -n user.b\$i -v $big full || exit 9; done;
       setfattr -n user.b8 -v $big full"
[ "$rc" != 0 ] && grep -q "No space left on device" <<<"$out" || fail "the eighth value: $rc $out"
run 1 "cd /mnt/fs1 && setfattr -x user.b1 full && setfattr -n user.b8 -v $big full &&
       getfattr -d full | grep -c '^user.b'"
[ "$out" = 7 ] || fail "after a removal the block does not take a value again: $out"

# --- a file's attributes go with it; new files have none ---
run 1 "cd /mnt/fs1 && mkdir del && for i in \$(seq 1 30); do echo > del/f\$i; setfattr -n user.d -v \$i del/f\$i; done &&
       rm -f del/* && for i in \$(seq 1 60); do echo > del/n\$i; done && getfattr -R -d del | wc -l"
[ "$out" = 0 ] || fail "new files have attributes of removed ones: $out"

# --- cp -a and rsync -X keep them, across nodes ---
run 1 "cd /mnt/fs1 && mkdir src && echo c > src/a && setfattr -n user.c -v copied src/a"
expect 0
run 2 "cd /mnt/fs1 && cp -a src cpdst && rsync -aX src/ rsdst/ && mkdir -p /tmp/xt &&
       rsync -aX src/ /tmp/xt/ && getfattr --absolute-names --only-values -n user.c cpdst/a rsdst/a /tmp/xt/a"
[ "$out" = "copiedcopiedcopied" ] || fail "copies lost the attribute: $out"

# --- a node's daemon killed with -9 right after a change, then a remount ---
run 2 "cd /mnt/fs1 && echo r > redo && setfattr -n user.r1 -v one redo && setfattr -n user.r2 -v two redo &&
       setfattr -x user.r1 redo && setfattr -n user.k -v killed f"
expect 0
on 2 "kill -KILL \$(pgrep -P \$(cat /tmp/d.pid) karvd)"
wait_on 2 "[ -s /tmp/d.rc ]" || fail "the daemon did not end"
wait_on 1 "getfattr -n user.r2 /mnt/fs1/redo >/dev/null 2>&1" 60 ||
  fail "node 1 lost the killed node's attributes: $(on 1 'getfattr -d /mnt/fs1/redo 2>&1')"
attrs_are 1 redo 'user.r2="two" '
run 1 "getfattr --absolute-names --only-values -n user.k /mnt/fs1/f"
[ "$out" = killed ] || fail "node 1: the last change before the kill is lost: $out"
start 2
wait_on 2 "[ \$(grep -c 'karvd ready' /tmp/d.out) -ge 2 ]" 60 || fail "no new 'karvd ready'"
wait_on 2 "stat /mnt/fs1/. >/dev/null 2>&1" 30 || mount_ok 2
for i in 1 2 3; do umount_ok "$i"; done
for i in 3 2 1; do mount_ok "$i"; done
for i in 1 2 3; do
  attrs_are "$i" redo 'user.r2="two" '
  attrs_are "$i" f 'security.s="S" trusted.t="T" user.k="killed" user.n2="two" user.o="1" '
done
echo "ok"
