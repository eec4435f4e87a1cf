#!/usr/bin/env bash
# Three nodes of real daemons working in one directory tree at once, as an
# ordinary user.  CASE cwd: four processes on each node work in directories
# of their own under one shared parent (files made, renamed into a new
# directory and removed, directories made, entered and removed) and ask for
# their working directory after every step, which must hold throughout, as
# on a tmpfs.  CASE inodes: every node's df -i reads the same counts one
# sync interval after node 3 made files and after node 1 removed a large
# tree that node 2 listed, one file of which node 2 keeps open (counted in
# use until it closes, on every node).  CASE stress: four processes on each
# node run the randomized stress (mapped reads and writes among its
# operations) in trees of their own in one directory and in one shared
# tree; every one ends its operations, and no node's drop of mapped pages
# for a revoke waits out its whole time for the kernel.
#   mount_tree_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR CASE [STRESS_MIX]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
case=$6
cases="/usr/bin/python3 $src/platform/host/tree_cases.py"
user="setpriv --reuid=3001 --regid=3001 --clear-groups"
name=$("$nodes" name tr $$)
interval=5
extra_cfg="syncinterval $interval"
. "$src/cfgmgr/karvd_mount_lib.sh"
# Room for the inodes case's 11 000 files.
mount_cluster_up 3 1G 2 "-N 30000"
for i in 1 2 3; do mount_ok "$i"; done

# at_once TAG COMMAND: COMMAND as the user on every node at once (@N the
# node's number); each must end well with an "ok" line.
at_once() {
  local tag=$1 cmd=$2 i pids=()
  for i in 1 2 3; do
    on "$i" "$user ${cmd//@N/$i}" > "$disks/$tag.$i" 2>&1 & pids+=($!)
  done
  for i in 1 2 3; do
    wait "${pids[$((i - 1))]}" && grep -q '^ok ' "$disks/$tag.$i" ||
      fail "$tag, node $i: $(grep -m 8 -e FAULT -e Error "$disks/$tag.$i" || tail -5 "$disks/$tag.$i")"
  done
}

case $case in
cwd)
  on 1 "mkdir -p /mnt/ref && mount -t tmpfs trref /mnt/ref && install -d -o 3001 -g 3001 /mnt/ref/cwd" ||
    fail "no tmpfs on node 1"
  on 1 "$user $cases cwd /mnt/ref/cwd 1 4 20" > "$disks/ref" 2>&1 || fail "on tmpfs: $(tail -5 "$disks/ref")"
  on 1 "install -d -o 3001 -g 3001 /mnt/fs1/cwd" || fail "no /mnt/fs1/cwd"
  at_once cwd "$cases cwd /mnt/fs1/cwd @N 4 80"
  echo "12 processes on 3 nodes kept their working directories"
  ;;
inodes)
  used() { on "$1" "df --output=iused /mnt/fs1 | tail -1 | tr -d ' '"; }
  # same_on_all WANT WHAT: node 1 counts WANT inodes in use (once its own
  # changes are done), and a sync interval later so does every node.
  same_on_all() {
    local want=$1 what=$2 i got=""
    wait_on 1 "[ \$(df --output=iused /mnt/fs1 | tail -1) = $want ]" 90 ||
      fail "$what: node 1 counts $(used 1) inodes in use, not $want"
    sleep $((interval + 1))
    for i in 1 2 3; do got="$got $(used "$i")"; done
    [ "$got" = " $want $want $want" ] ||
      fail "$what: nodes 1, 2 and 3 count$got inodes in use, not $want on every node"
    echo "$what: $want inodes in use on every node"
  }
  on 1 "install -d -o 3001 -g 3001 /mnt/fs1/made /mnt/fs1/tree" || fail "no directories"
  base=$(used 1)
  same_on_all "$base" "at the start"
  on 3 "$user $cases files /mnt/fs1/made 3000" > "$disks/made" 2>&1 || fail "node 3 made no files: $(cat "$disks/made")"
  same_on_all $((base + 3000)) "after node 3 made 3000 files"
  on 1 "cd /mnt/fs1/tree && $user mkdir d1 d2 d3 d4 && for d in d1 d2 d3 d4; do $user $cases files \$d 2000 || { echo \"rc \$? in \$d\"; exit 1; }; done" \
    > "$disks/tree" 2>&1 || fail "node 1 made no tree: $(cat "$disks/tree")"
  on 2 "ls -lR /mnt/fs1/tree | grep -c '^-'" > "$disks/listed" 2>&1
  [ "$(cat "$disks/listed")" = 8000 ] || fail "node 2 lists $(cat "$disks/listed") files of 8000"
  on 2 "setsid -f sh -c 'echo \$\$ > /tmp/holder.pid; exec sleep 600 < /mnt/fs1/tree/d3/f7' > /dev/null 2>&1" ||
    fail "node 2 opened nothing"
  on 1 "rm -rf /mnt/fs1/tree /mnt/fs1/made" || fail "node 1 removed nothing"
  same_on_all $((base - 1)) "after node 1 removed the files, one still open on node 2"
  on 2 'kill $(cat /tmp/holder.pid)' || fail "no holder on node 2"
  same_on_all $((base - 2)) "after node 2 closed it"
  ;;
stress)
  stress=$(realpath "$7") ops=500
  on 1 "install -d -o 3001 -g 3001 /mnt/fs1/st /mnt/fs1/st/shared" || fail "no /mnt/fs1/st"
  pids=()
  for i in 1 2 3; do
    for p in 1 2 3 4; do
      on "$i" "$user mkdir /mnt/fs1/st/n$i.p$p && $user $stress /mnt/fs1/st/n$i.p$p /mnt/fs1/st/shared $((i * 10 + p)) $ops" \
        > "$disks/stress.$i.$p" 2>&1 & pids+=("$!:$i.$p")
    done
  done
  for ps in "${pids[@]}"; do
    wait "${ps%%:*}" || fail "stress process ${ps#*:}: $(grep -v ': [0-9]* of ' "$disks/stress.${ps#*:}" | tail -30)"
  done
  stalls=""
  for i in 1 2 3; do stalls="$stalls $(on "$i" "grep -c 'went on without the kernel' /tmp/host.log || true")"; done
  [ "$stalls" = " 0 0 0" ] || fail "drops of mapped pages that waited out their time on nodes 1, 2 and 3:$stalls"
  echo "12 stress processes of $ops operations ended, no drop of mapped pages waited out its time"
  ;;
*)
  fail "no case $case"
  ;;
esac
for i in 3 2 1; do umount_ok "$i"; done
echo "ok"
