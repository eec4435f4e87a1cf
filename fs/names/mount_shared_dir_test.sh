#!/usr/bin/env bash
# Names of one directory made, renamed and removed from the mounts of three
# nodes at once: each node makes its names in a shared directory and in
# every node's own directory, renames every second and removes every
# fourth, while node 1 lists the shared directory with ls -laR over and
# over.  Then every node finds every name exactly once, each readable, no
# listing met an I/O error, the inode counts agree with the names, and
# every daemon lives.  With OPTIONS (e.g. "-f 512") the file system is made
# with them.
#   mount_shared_dir_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [COUNT [OPTIONS]]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
count=${6:-400}
opts=${7:-}
helpers="python3 $src/fs/cache/mount_shared_helpers.py"
# The page pool of the README's clusters: the test's default of 4 MB holds
# only sixteen blocks for the writers of three directories or files.
extra_cfg="pagepool 16M"
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3 1G 2 "$opts"
for i in 3 2 1; do mount_ok "$i"; done
run 1 "$bin/vrdf fs1 -q | tail -1"
free=$out
dirs="/mnt/fs1/s /mnt/fs1/d1 /mnt/fs1/d2 /mnt/fs1/d3"
run 1 "mkdir $dirs"
expect 0

# The scanner runs until the writers are done; it keeps every line that
# is not a name gone between the listing and its stat (ENOENT).
on 1 "rm -f /tmp/scan.stop /tmp/scan.err; (n=0; until [ -e /tmp/scan.stop ]; do
  ls -laR /mnt/fs1/s 2>&1 >/dev/null | grep -v 'No such file or directory' >> /tmp/scan.err; n=\$((n + 1)); done
  echo \$n > /tmp/scan.count) >/dev/null 2>&1 &"
pids=()
for i in 1 2 3; do
  on "$i" "$helpers names $dirs $i $count" > "$disks/n$i.out" 2>&1 & pids+=($!)
done
for i in 1 2 3; do
  wait "${pids[$((i - 1))]}" || fail "names of node $i: $(cat "$disks/n$i.out")"
done
on 1 "touch /tmp/scan.stop"
wait_on 1 "[ -s /tmp/scan.count ]" 60 || fail "the scanner did not end"
run 1 "cat /tmp/scan.count; cat /tmp/scan.err"
[ "$(wc -l <<<"$out")" = 1 ] || fail "ls -laR while the names changed: $out"
echo "ls -laR scans: $out" >&2

for i in 1 2 3; do
  run "$i" "$helpers expect $dirs 3 $count && ls -la /mnt/fs1/s | grep -c '?' || true"
  [ "$rc" = 0 ] && [ "$(tail -1 <<<"$out")" = 0 ] || fail "node $i's names: $out"
done
# A new file's tokens (inode, metanode, byte range) come to a node that is
# not the token server in one request, whether the create or the prefetch
# of free inodes asks first: the create option serves most of its creates.
for i in 2 3; do
  run "$i" "$bin/karvadm dump domain"
  used=$(awk '$1 == "entry" && $3 == "CREATE" { for (k = 4; k < NF; k++) if ($k == "used") print $(k + 1); exit }' <<<"$out")
  [ "${used:-0}" -ge $(( 4 * count / 2 )) ] ||
    fail "node $i: ${used:-no} creates asked their file's tokens together, of $(( 4 * count )): $out"
done
for i in 1 2 3; do
  on "$i" "[ -z \"\$(cat /tmp/d.rc 2>/dev/null)\" ] && ! grep -q 'unmounted by the system' /tmp/d.err" ||
    fail "node $i's daemon: $(on $i 'tail -5 /tmp/d.err')"
done
# Every name left is one inode more than before, the four directories too.
left=$(( 3 * (count - count / 4) * 4 + 4 ))
f0=${free##* }
wait_on 1 "[ \$(( $f0 - \$($bin/vrdf fs1 -q | tail -1 | awk '{print \$NF}') )) = $left ]" 60 ||
  fail "inodes in use $(on 1 "$bin/vrdf fs1 -q | tail -1"), before $free, names left $left"
run 1 "rm -rf $dirs"
expect 0
wait_on 1 "[ \"\$($bin/vrdf fs1 -q | tail -1)\" = '$free' ]" 60 ||
  fail "inodes after removing everything: $(on 1 "$bin/vrdf fs1 -q | tail -1"), before: $free"
echo "mount shared directory test passed"
