#!/usr/bin/env bash
# The defragmenter on two real daemons: the options it refuses, an ordinary
# user refused, the report of a fragmented file system, a run on node 1
# while node 2 writes, with every file read back byte for byte on both
# nodes and the figures before and after, a suspended disk left out, and a
# clean check of the file system afterwards.
#   defrag_daemon_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
name=$("$nodes" name kd $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2 512M
defrag=$bin/vrdefragfs
usage="Usage: vrdefragfs Device [-i] [-u BlkUtilPct] [-v]"
mount_ok 1
mount_ok 2
# has TEXT: the last run's output holds TEXT somewhere.
has() { grep -qF -- "$1" <<<"$out" || fail "no '$1' in: $out"; }

# --- bad options: each refused with its message; status as the command's ---
while IFS='|' read -r status args line; do
  run 1 "$defrag $args"
  expect "$status" "$line"
done <<'CASES'
34|fs1 -u 101|Value '101' for option '-u' is out of range.  Valid values are 0 through 100.
34|fs1 -u -1|Value '-1' for option '-u' is out of range.  Valid values are 0 through 100.
22|fs1 -u|Required value for option '-u' is missing.
22|fs1 -i -i|Option '-i' specified more than once.
22|fs1 -i stray|Misplaced or incorrect parameter 'stray'.
22|fs1 -q|Option '-q' is incorrect.
19||Device argument is missing.
CASES
run 1 "$defrag fs1 extra"
grep -qxF -- "$usage" <<<"$out" || fail "no usage after a stray word: $out"
out=$(on 1 "cd / && setpriv --reuid=65534 --regid=65534 --clear-groups $defrag fs1 -i 2>&1" || true)
grep -q "Operation not permitted" <<<"$out" || fail "an ordinary user was not refused: $out"

# --- a fragmented file system: report, checksums ---
on 1 "bash $src/defrag/defrag_fragment.sh /mnt/fs1/frag 240 >/dev/null"
on 2 "cd /mnt/fs1 && find frag -type f | sort | xargs md5sum > /mnt/fs1/before.md5"
run 1 "$defrag fs1 -i"
expect 0
has '"fs1"'
has "(total)"
total_util() { awk '/^\(total\)/ {print $NF}' <<<"$1"; }
before=$(total_util "$out")

# --- the run while node 2 writes ---
on 2 "mkdir -p /mnt/fs1/w && (for i in \$(seq 1 200); do yes \"line \$i\" | head -c \$(( (i % 40) * 3000 + 17 )) > /mnt/fs1/w/f\$i; done; touch /mnt/fs1/w/END) >/tmp/writer.out 2>&1 &"
run 1 "$defrag fs1"
expect 0 "Start processing: iteration 1"
expect 0 "Processing Pass 1 of 1"
has "blk util"
wait_on 2 "test -e /mnt/fs1/w/END" 60 || fail "the writer on node 2 did not finish: $(on 2 'cat /tmp/writer.out')"
run 1 "$defrag fs1 -i"
after=$(total_util "$out")
awk -v b="$before" -v a="$after" 'BEGIN { exit !(a + 0 >= b + 0) }' ||
  fail "block utilisation fell from $before to $after"
echo "block utilisation: before $before, after $after"
for i in 1 2; do
  run "$i" "cd /mnt/fs1 && md5sum --quiet -c before.md5"
  expect 0
done
run 1 "cd /mnt/fs1/w && for i in \$(seq 1 200); do cmp -s <(yes \"line \$i\" | head -c \$(( (i % 40) * 3000 + 17 ))) f\$i || echo bad f\$i; done"
[ -z "$out" ] || fail "the writer's files changed: $out"

# --- a suspended disk is shown with its status and not processed ---
d2=$disks/d2
run 1 "$bin/vrchdisk fs1 suspend -d '$d2'"
expect 0
run 1 "$defrag fs1"
expect 0
has 'DISK "Suspended"'
grep -q "^Disk Name: $disks/d1 \$" <<<"$out" || fail "the pass named other disks than d1: $out"
run 1 "$bin/vrchdisk fs1 resume -d '$d2'"
expect 0

# --- the file system is clean afterwards ---
umount_ok 1
umount_ok 2
fsck_after_unmount
expect 0 "File system is clean."
echo "defrag_daemon_test: passed"
