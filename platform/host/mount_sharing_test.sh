#!/usr/bin/env bash
# Three nodes' mounts of real daemons working on the same files and
# directories at once (the workloads of sharing_cases.py): locked writes,
# truncates and reads of one file against a model of what all wrote, writes
# of each node's own byte ranges of shared blocks, O_APPEND records, storms
# of names in shared directories with the tree checked against what each
# node did, contended names, directories removed, made and renamed into
# each other, a process in a directory another node removes, a directory
# another node moved renamed at once (its names below kept, or a process
# working in it), and stat while another node changes a file;
# the same workloads first as three processes on a tmpfs.  Then every node
# unmounts and the checker must find the file system clean.
#   mount_sharing_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
# With KARV_SHARING_CLUSTER=NAME the workloads run on the mounts of a
# cluster that scripts/cluster-up.sh started (NAME, three nodes), which is
# left mounted, and the checker is not run.
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
cases="/usr/bin/python3 $src/platform/host/sharing_cases.py"
seed=${KARV_SHARING_SEED:-$(( $$ % 1000 ))}
echo "seed $seed"
if [ -n "${KARV_SHARING_CLUSTER:-}" ]; then
  name=$KARV_SHARING_CLUSTER
  on() { "$nodes" exec "$name" "$1" bash -c "$2"; }
  fail() { echo "FAIL: $*" >&2; exit 1; }
  disks=$(mktemp -d /srv/karv-$name/sharing.XXXXXX)
  trap 'rm -rf "$disks"' EXIT
else
  name=$("$nodes" name sh $$)
  . "$src/cfgmgr/karvd_mount_lib.sh"
  mount_cluster_up 3 1G
  for i in 1 2 3; do mount_ok "$i"; done
fi
on 1 "mkdir -p /mnt/ref && mountpoint -q /mnt/ref || mount -t tmpfs shref /mnt/ref" || fail "no tmpfs on node 1"

# at_once TAG WHERE ARGS...: the workload on three nodes at once (WHERE
# "karv": node I as node I) or as three processes of node 1 (WHERE "tmpfs");
# @N in ARGS is the node's number.  Every worker must end with an "ok" line.
at_once() {
  local tag=$1 where=$2 i pids=() cmd
  shift 2
  for i in 1 2 3; do
    cmd="$cases ${*//@N/$i}"
    if [ "$where" = karv ]; then on "$i" "$cmd" > "$disks/$tag.$i" 2>&1 &
    else on 1 "$cmd" > "$disks/$tag.$i" 2>&1 & fi
    pids+=($!)
  done
  for i in 1 2 3; do
    wait "${pids[$((i - 1))]}" || fail "$tag on $where, worker $i: $(tail -5 "$disks/$tag.$i")"
    grep -q '^ok ' "$disks/$tag.$i" || fail "$tag on $where, worker $i: $(tail -5 "$disks/$tag.$i")"
  done
}
# check WHERE ARGS...: a check that must print "ok", on every node of the
# mount (what each node's kernel kept must agree), on node 1 for tmpfs.
check() {
  local where=$1 out i
  shift
  for i in 1 2 3; do
    [ "$where" = karv ] || [ "$i" = 1 ] || continue
    out=$(on "$i" "$cases $*" 2>&1) || fail "$* on $where, node $i: $out"
  done
  echo "$out"
}

# in_removed WHERE TOP: a process of node 1 waits in TOP/w while node 2
# (node 1 on tmpfs) removes it and makes 40 directories, which may take its
# inode number, and node 1 lists them.
in_removed() {
  local where=$1 top=$2 other=2 w
  [ "$where" = karv ] || other=1
  on 1 "mkdir $top/w" || fail "no $top/w"
  on 1 "$cases inremoved $top/w 4" > "$disks/inrm" 2>&1 & w=$!
  for _ in $(seq 100); do grep -q '^in ' "$disks/inrm" && break; sleep 0.1; done
  on $other "rmdir $top/w && mkdir $top/z{1..40}" || fail "rmdir and mkdir on node $other"
  on 1 "ls -i $top > /dev/null" || fail "ls -i $top"
  wait $w || fail "in a removed directory on $where: $(tail -3 "$disks/inrm")"
}

# moved_away WHERE TOP: node 2 (node 1 on tmpfs) holds TOP/mv/a by its name,
# with the names below it or with a process working in it, while node 1
# moves it to TOP/mv/e/f; node 2 then renames TOP/mv/e/f without looking it
# up first, and the process finds a name made through the new path.
moved_away() {
  local where=$1 top=$2/mv other=2 hold w out
  [ "$where" = karv ] || other=1
  for hold in below inside; do
    on 1 "rm -rf $top && mkdir -p $top/a/x/y $top/e" || fail "no $top"
    if [ $hold = below ]; then
      on $other "ls $top/a/x/y > /dev/null" || fail "ls $top/a/x/y on node $other"
    else
      on $other "$cases inmoved $top/a 20" > "$disks/inmv" 2>&1 & w=$!
      for _ in $(seq 100); do grep -q '^in ' "$disks/inmv" && break; sleep 0.1; done
    fi
    on 1 "mv $top/a $top/e/f" || fail "mv on node 1"
    out=$(on $other "$cases rename $top/e/f $top/b" 2>&1) ||
      fail "rename of the directory node 1 moved (names $hold it held) on $where: $out"
    [ $hold = below ] && continue
    on 1 "touch $top/b/go" || fail "touch $top/b/go"
    wait $w || fail "in a moved directory on $where: $(tail -3 "$disks/inmv")"
    on 1 "test -e $top/b/made" || fail "nothing made in the moved directory on $where"
  done
}

for where in tmpfs karv; do
  [ $where = tmpfs ] && top=/mnt/ref/s$seed || top=/mnt/fs1/s$seed
  on 1 "rm -rf $top && mkdir -p $top/fsx $top/rng $top/app $top/names/d{0,1,2,3} $top/c $top/dr $top/st" ||
    fail "no directories in $top"
  at_once fsx $where fsx $top/fsx @N 150 $seed
  at_once rng $where ranges $top/rng @N 3 200 $seed
  check $where rangecheck $top/rng 3 $seed 200
  at_once app $where append $top/app @N 400
  check $where appendcheck $top/app 3 400
  at_once names $where names $top/names @N 400 $seed
  check $where tree $top/names "$disks/names.1" "$disks/names.2" "$disks/names.3"
  at_once contend $where contend $top/c @N 400 $seed
  check $where tree $top/c
  at_once dirrace $where dirrace $top/dr @N 3000 $seed
  check $where tree $top/dr
  in_removed $where $top
  moved_away $where $top
  on 1 "$cases statwrite $top/st 6" > "$disks/statw" 2>&1 & w=$!
  sleep 0.5
  if [ $where = karv ]; then
    on 2 "$cases statwatch $top/st 5" > "$disks/statr" 2>&1 || fail "statwatch: $(cat "$disks/statr")"
  else
    on 1 "$cases statwatch $top/st 5" > "$disks/statr" 2>&1 || fail "statwatch: $(cat "$disks/statr")"
  fi
  wait $w || fail "statwrite: $(cat "$disks/statw")"
  echo "$where: every workload ended as on Linux"
done

[ -z "${KARV_SHARING_CLUSTER:-}" ] || exit 0
for i in 3 2 1; do umount_ok "$i"; done
fsck_after_unmount
expect 0 "File system is clean."
echo "ok"
