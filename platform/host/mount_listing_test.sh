#!/usr/bin/env bash
# Listings on real daemons: node 2 lists a
# tree that node 1 made, as root and as ordinary users, and sees what the
# same tree on a tmpfs beside it shows (modes, owners, sizes, "Permission
# denied"); right after node 1 changes modes, owners, sizes and names, node
# 2's next listing shows the changes, and so do its stats of the names its
# kernel kept.  Then node 2 lists and removes a
# directory of its own, every inode of it is free again, and both nodes
# unmount.
#   mount_listing_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
name=$("$nodes" name ls $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2
mount_ok 1
mount_ok 2
on 2 "mkdir -p /mnt/ref && mount -t tmpfs lsref /mnt/ref" || fail "no tmpfs on node 2"

make_tree="cd \$D && mkdir ld && cd ld && for i in \$(seq 1 300); do echo \$i > f\$i; done &&
  chmod 600 f3 && mkdir priv && echo s > priv/s && chown -R 3001:3001 priv && chmod 700 priv &&
  mkdir grp && touch grp/g && chown -R 3001:3001 grp && chmod 750 grp && ln -s f1 l1"
change_tree="cd \$D/ld && chmod 640 f5 && mv f6 g6 && rm f7 && echo more >> f8 &&
  chown 3001 f9 && chmod 755 priv && rm grp/g && mkdir new"
on 1 "D=/mnt/fs1 && $make_tree" || fail "node 1 made no tree"
on 2 "D=/mnt/ref && $make_tree" || fail "node 2 made no tmpfs tree"

# Each user's listings of the tree under D, without the times and the
# sizes of directories (which differ from tmpfs's), D named "D".
cat > "$disks/list.sh" <<'EOF'
cd "$1/ld" && ls -l . priv grp 2>&1 |
  awk '$1 == "total" { next } $1 == "ls:" { print; next } { print $1, $2, $3, $4, ($1 ~ /^d/ ? "-" : $5), $9, $10, $11 }'
EOF
listings() {
  on 2 "for u in 0 3001 65534; do
      echo \"== \$u\"
      setpriv --reuid \$u --regid \$u --clear-groups bash $disks/list.sh $1 2>&1
    done" | sed "s#$1#D#g"
}
same_as_tmpfs() {
  local theirs ours
  theirs=$(listings /mnt/ref)
  ours=$(listings /mnt/fs1)
  [ "$ours" = "$theirs" ] || fail "$1: node 2 lists otherwise than tmpfs:
$(diff <(echo "$theirs") <(echo "$ours"))"
  grep -q "Permission denied" <<<"$ours" || fail "$1: no user was refused: $ours"
}
same_as_tmpfs "before the changes"
# A second listing from the kernel's cache shows the same.
same_as_tmpfs "listed again"
on 1 "D=/mnt/fs1 && $change_tree" || fail "node 1 changed nothing"
on 2 "D=/mnt/ref && $change_tree" || fail "no change on tmpfs"
# Asked by name, what node 2's kernel kept from those listings: the names
# removed and renamed are gone, the others show their new modes, sizes and
# owners, long before the kernel's own timeouts.
kept() {
  on 2 "cd $1/ld && for f in f5 f6 f7 f8 f9 g6 grp/g; do stat -c '%n %a %s %u' \$f 2>&1; done; true"
}
[ "$(kept /mnt/fs1)" = "$(kept /mnt/ref)" ] || fail "node 2 kept stale names or attributes:
$(diff <(kept /mnt/ref) <(kept /mnt/fs1))"
same_as_tmpfs "right after node 1's changes"

free_inodes() { on 2 "$bin/vrdf fs1 -q | tail -1 | awk '{print \$NF}'"; }
run 2 "mkdir /mnt/fs1/own && cd /mnt/fs1/own && for i in \$(seq 1 500); do : > o\$i; done &&
  mkdir sub && : > sub/s"
expect 0
f1=$(free_inodes)
run 2 "ls -lR /mnt/fs1/own | grep -c '^-'; rm -rf /mnt/fs1/own"
expect 0 "501"
wait_on 2 "[ \$(( \$($bin/vrdf fs1 -q | tail -1 | awk '{print \$NF}') - $f1 )) -ge 502 ]" 60 ||
  fail "the listed files' inodes were not freed: $f1 free before, $(free_inodes) after"
umount_ok 2
umount_ok 1
echo "PASS"
