#!/usr/bin/env bash
# Three nodes of real daemons working in one directory tree at once, as an
# ordinary user.  CASE cwd: four processes on each node work in directories
# of their own under one shared parent (files made, renamed into a new
# directory and removed, directories made, entered and removed) and ask for
# their working directory after every step, which must hold throughout, as
# on a tmpfs.
#   mount_tree_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR CASE
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
case=$6
cases="/usr/bin/python3 $src/platform/host/tree_cases.py"
user="setpriv --reuid=3001 --regid=3001 --clear-groups"
name=$("$nodes" name tr $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 3 1G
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
*)
  fail "no case $case"
  ;;
esac
for i in 3 2 1; do umount_ok "$i"; done
echo "ok"
