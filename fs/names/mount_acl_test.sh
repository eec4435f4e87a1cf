#!/usr/bin/env bash
# Access control lists through the mounts of two nodes, with setfacl,
# getfacl and ls as users meet them: an ACL set on one node is shown and
# enforced on the other, in both directions; a directory's default ACL
# passes to what is made in it on either node; many files share one stored
# ACL; the collector frees the records no file names while every ACL still
# named stays whole on both nodes; ACLs survive a node's daemon killed
# with -9 (after a sync) and a remount.
#   mount_acl_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
. "$src/cfgmgr/karvd_mount_lib.sh"
# Three nodes, so that the two left keep quorum when one daemon is killed.
mount_cluster_up 3
for i in 3 2 1; do mount_ok "$i"; done

# as I WHO COMMAND: COMMAND on node I as user WHO ("uid:gid[:groups]").
as() {
  local uid gid groups g=--clear-groups
  IFS=: read -r uid gid groups <<<"$2"
  [ -z "$groups" ] || g=--groups=$groups
  run "$1" "cd /mnt/fs1 && setpriv --reuid=$uid --regid=$gid $g bash -c '$3'"
}
# acl_is I PATH ENTRIES: getfacl's entries of PATH on node I, space-separated.
acl_is() {
  run "$1" "getfacl -cnEp /mnt/fs1/$2 2>&1 | grep -v '^\$' | tr '\n' ' '"
  [ "$out" = "$3 " ] || fail "node $1: $2 has the ACL '$out', not '$3'"
}

# --- set on one node, shown and enforced on the other ---
run 1 "cd /mnt/fs1 && echo data > f && chown 2001:2001 f && chmod 600 f &&
       setfacl -m u:2002:r,g:2003:rw f && ls -l f"
expect 0
grep -q '^-rw-rw----+ ' <<<"$out" || fail "ls -l shows no ACL: $out"
run 2 "ls -l /mnt/fs1/f"
grep -q '^-rw-rw----+ ' <<<"$out" || fail "node 2: ls -l shows no ACL: $out"
want="user::rw- user:2002:r-- group::--- group:2003:rw- mask::rw- other::---"
acl_is 2 f "$want"
for who in "2002:2002 cat f" "2004:2004:2003 echo more >> f"; do
  as 2 "${who%% *}" "${who#* }"
  expect 0
done
for who in "2002:2002 echo more >> f" "65534:65534 cat f" "2005:2001 cat f"; do
  as 2 "${who%% *}" "${who#* }"
  [ "$rc" != 0 ] && grep -q "Permission denied" <<<"$out" || fail "node 2: '$who' gave $rc: $out"
done
# Changed on the second node, seen and enforced on the first.
run 2 "setfacl -m u:2002:rw /mnt/fs1/f"
expect 0
acl_is 1 f "user::rw- user:2002:rw- group::--- group:2003:rw- mask::rw- other::---"
as 1 2002:2002 "echo mine >> f"
expect 0
as 1 2006:2006 "setfacl -m u:2006:rw f"
[ "$rc" != 0 ] && grep -q "Operation not permitted" <<<"$out" || fail "a stranger set an ACL: $out"

# A FIFO's open reaches no file system: the kernel checks it on the ACL and
# modes it keeps, which a change on the other node takes away at once.
run 1 "cd /mnt/fs1 && mkfifo -m 600 ff && chown 2001:2001 ff"
expect 0
for step in "-|Permission" "setfacl -m u:2002:rw|ok" "setfacl -m m::r|Permission" \
            "setfacl -b|Permission" "chmod 606|ok" "chmod 600|Permission" "chown 2002|ok"; do
  IFS='|' read -r change want <<<"$step"
  [ "$change" = - ] || { run 1 "cd /mnt/fs1 && $change ff"; expect 0; }
  as 2 2002:2002 "exec 3<>ff && echo ok"
  grep -q "$want" <<<"$out" || fail "node 2: open after '$change' on node 1 gave $rc: $out"
done

# --- default ACLs pass to new files and directories on both nodes ---
run 1 "mkdir /mnt/fs1/d && setfacl -d -m u:2002:rwx,g:2003:r /mnt/fs1/d"
expect 0
run 2 "cd /mnt/fs1/d && touch n2 && mkdir e2"
expect 0
acl_is 1 d/n2 "user::rw- user:2002:rwx group::r-x group:2003:r-- mask::rw- other::r--"
run 1 "getfacl -cndp /mnt/fs1/d/e2 | tr '\n' ' '"
grep -q "^user::rwx user:2002:rwx " <<<"$out" || fail "a new directory has no default ACL: $out"
run 1 "mkdir /mnt/fs1/d/e2/deeper && getfacl -cndp /mnt/fs1/d/e2/deeper | tr '\n' ' '"
grep -q "^user::rwx user:2002:rwx " <<<"$out" || fail "the default ACL went no deeper: $out"
run 2 "setfacl -k /mnt/fs1/d && getfacl -cndp /mnt/fs1/d | wc -l"
expect 0 "0"
run 1 "touch /mnt/fs1/d/after && getfacl -cnp /mnt/fs1/d/after | grep -c '^user:[0-9]'"
expect 1 "0"

# --- many files share one stored ACL; the collector frees the unused ---
run 1 "cd /mnt/fs1 && mkdir many && for i in \$(seq 40); do touch many/\$i; done &&
       setfacl -m u:3001:r many/* && for i in \$(seq 20); do touch gone\$i;
       setfacl -m u:\$((4000 + i)):rw gone\$i; done && getfacl -cn gone1 many/40 >/dev/null &&
       rm gone* && sync /mnt/fs1"
expect 0
run 2 "getfacl -cnp /mnt/fs1/many/* | grep -c 'user:3001:r--'"
expect 0 "40"
collected=""
for i in 1 2 3; do
  run "$i" "$bin/karvadm test collectacl fs1"
  grep -q "completed successfully" <<<"$out" && collected=$i
done
[ -n "$collected" ] || fail "no node collected the ACL data file: $out"
acl_is 1 many/7 "user::rw- user:3001:r-- group::r-- mask::r-- other::r--"
acl_is 2 many/33 "user::rw- user:3001:r-- group::r-- mask::r-- other::r--"
acl_is 2 f "user::rw- user:2002:rw- group::--- group:2003:rw- mask::rw- other::---"
# What the collector freed takes new ACLs, on either node.
run 2 "cd /mnt/fs1 && for i in \$(seq 10); do touch new\$i; setfacl -m u:\$((5000 + i)):x new\$i; done"
expect 0
acl_is 1 new10 "user::rw- user:5010:--x group::r-- mask::r-x other::r--"
run 1 "cd /mnt/fs1 && touch new11 && setfacl -m u:5011:w new11"
expect 0
acl_is 2 new11 "user::rw- user:5011:-w- group::r-- mask::rw- other::r--"

# --- a node's daemon killed with -9, then a remount of all ---
run 2 "touch /mnt/fs1/k && setfacl -m g:2007:rwx /mnt/fs1/k && sync /mnt/fs1"
expect 0
on 2 "kill -KILL \$(pgrep -P \$(cat /tmp/d.pid) karvd)"
wait_on 2 "[ -s /tmp/d.rc ]" || fail "the daemon did not end"
wait_on 1 "getfacl -cnp /mnt/fs1/k 2>/dev/null | grep -q group:2007:rwx" 60 ||
  fail "node 1 lost the killed node's ACL: $(on 1 'getfacl -cnp /mnt/fs1/k 2>&1')"
start 2
wait_on 2 "[ \$(grep -c 'karvd ready' /tmp/d.out) -ge 2 ]" 60 || fail "no new 'karvd ready'"
wait_on 2 "stat /mnt/fs1/. >/dev/null 2>&1" 30 || mount_ok 2
acl_is 2 k "user::rw- group::r-- group:2007:rwx mask::rwx other::r--"
for i in 1 2 3; do umount_ok "$i"; done
for i in 3 2 1; do mount_ok "$i"; done
for i in 1 2 3; do
  acl_is "$i" f "user::rw- user:2002:rw- group::--- group:2003:rw- mask::rw- other::---"
  acl_is "$i" k "user::rw- group::r-- group:2007:rwx mask::rwx other::r--"
done
as 2 2002:2002 "cat f"
expect 0
echo "ok"
