#!/usr/bin/env bash
# Listings of a tree that another node changes: node 1 makes directories
# with files and subdirectories in it and removes them again, round after
# round, while node 2 lists the tree with ls -laR over and over.  A name or
# directory gone between the listing and its read is a fair race
# (ENOENT); any other error of a listing (an I/O error) fails the test.
#   mount_listing_race_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [SCANS]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
scans=${6:-200}
extra_cfg="pagepool 16M"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 512M
for i in 2 1; do mount_ok "$i"; done
run 1 "mkdir /mnt/fs1/t"
expect 0

on 1 "rm -f /tmp/mk.stop; (cd /mnt/fs1/t && until [ -e /tmp/mk.stop ]; do
    for k in \$(seq 20); do mkdir -p d\$k/e && echo x > d\$k/f && echo y > d\$k/e/g && echo z > h\$k; done
    rm -rf d* h*; done; echo done > /tmp/mk.end) >/tmp/mk.out 2>&1 &"
run 2 "n=0; while [ \$n -lt $scans ]; do
    ls -laR /mnt/fs1/t 2>&1 >/dev/null | grep -v 'No such file or directory'; n=\$((n + 1)); done; true"
errors=$out
on 1 "touch /tmp/mk.stop"
wait_on 1 "[ -s /tmp/mk.end ]" 60 || fail "the maker did not end: $(on 1 'cat /tmp/mk.out')"
run 1 "cat /tmp/mk.out"
[ -z "$out" ] || fail "the maker on node 1: $out"
[ -z "$errors" ] || fail "ls -laR on node 2 while node 1 changed the tree ($scans scans): $errors"
for i in 1 2; do
  on "$i" "[ -z \"\$(cat /tmp/d.rc 2>/dev/null)\" ]" || fail "node $i's daemon ended"
done
echo "$scans scans, no errors but ENOENT" >&2
echo PASS
