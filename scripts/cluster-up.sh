#!/usr/bin/env bash
# Starts a karv cluster on this machine and leaves it running with the file
# system fs1 mounted on every node: builds if needed, makes the nodes (each in
# its own namespaces with its own /dev/qd0, /var/karv and /usr/ovk/karv, see
# platform/nodes/karvnodes), installs the programs and scripts in every node's
# /usr/ovk/karv, starts the host and the daemon karvd on each, waits until
# every daemon says "karvd ready", then makes fs1 over two file disks in
# /srv/karv-NAME (or finds it there from an earlier run; it is never formatted
# again) and mounts it on /mnt/fs1 on every node.
#   scripts/cluster-up.sh [OPTIONS] [NAME]     one node, cluster type single
#   scripts/cluster-up.sh [OPTIONS] NAME N     N nodes with group services (type lc)
#     --no-fs             only the daemons: no file system is made or mounted
#     --disk-size SIZE    the size of each of fs1's two file disks when it is
#                         made (truncate's form: 512M, 2G; default 512M; the
#                         files are sparse and grow with the data)
#     --dmapi             data management enabled on every node (dmapiEnable
#                         yes; fs1 and later file systems made with -z yes
#                         take part in it)
# NAME defaults to karv1; run as root.  Each node's output is in its
# /var/karv/gen (karvd.out, karvd.err, karvhost.log, zupts.log);
# scripts/cluster-down.sh NAME stops the cluster.  Every step waits on a
# deadline (KARV_READY_SECONDS for a daemon, default 90).  KARV_BUILD names
# another build tree; KARV_SKIP_BUILD=1 uses it as it is.  KARV_CONFIG adds
# lines to every node's karv.cfg (e.g. "maxFilesToCache 10000").
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$top/build}
die() { echo "cluster-up: $*" >&2; exit 1; }
make_fs=1 disk_size=512M dmapi=no args=()
while [ $# -gt 0 ]; do
  case $1 in
    --no-fs) make_fs=0 ;;
    --dmapi) dmapi=yes ;;
    --disk-size) [ $# -ge 2 ] || die "--disk-size needs a size"; disk_size=$2; shift ;;
    --disk-size=*) disk_size=${1#--disk-size=} ;;
    -*) die "unknown option '$1' (options: --no-fs, --disk-size SIZE, --dmapi)" ;;
    *) args+=("$1") ;;
  esac
  shift
done
[ ${#args[@]} -le 2 ] || die "usage: cluster-up.sh [--no-fs] [--disk-size SIZE] [--dmapi] [NAME [N]]"
[[ $disk_size =~ ^[0-9]+[KMGT]?$ ]] || die "the disk size must be a number with K, M, G or T: '$disk_size'"
name=${args[0]:-karv1}
count=${args[1]:-}
nodes=$top/platform/nodes/karvnodes
ready_secs=${KARV_READY_SECONDS:-90}
inst=/usr/ovk/karv
gen=/var/karv/gen
[ "$(id -u)" = 0 ] || die "must run as root"
if [ -n "$count" ]; then
  [[ $count =~ ^[0-9]+$ ]] && [ "$count" -ge 1 ] && [ "$count" -le 32 ] ||
    die "the node count must be a number from 1 to 32: '$count'"
fi

[ "${KARV_SKIP_BUILD:-}" = 1 ] || "$top/scripts/build.sh" >/dev/null
"$nodes" up "$name" "${count:-1}" >/dev/null
n=${count:-1}
on() { "$nodes" exec "$name" "$1" bash -c "$2"; }
host_of() { echo "$name-n$1"; }

# The node's last lines of output, for a step that did not come through.
report() {
  local i=$1 what=$2
  echo "cluster-up: node $i ($(host_of "$i")): $what" >&2
  on "$i" "cd $gen && for f in karvd.out karvd.err karvhost.log zupts.log; do
      [ -s \$f ] && { echo \"--- \$f (last lines)\"; tail -15 \$f; }; done; true" >&2 || true
  echo "cluster-up: the cluster stays for inspection; remove it with scripts/cluster-down.sh $name" >&2
  exit 1
}

# await I SECONDS WHAT COND: until COND holds on node I, or report WHAT.
# COND may end the wait early with status 2 (the process it waits for died).
await() {
  local rc=0
  on "$1" "for k in \$(seq $(($2 * 10))); do
      ( $4 ) && exit 0; [ \$? = 2 ] && exit 2; sleep 0.1; done; exit 1" || rc=$?
  [ $rc = 0 ] || report "$1" "$3"
}

# The cluster description (group-services numbers and addresses), the node
# list and the configuration, the same on every node.
desc="# type lc" list=""
for i in $(seq 1 "$n"); do
  a=$("$nodes" addr "$name" "$i")
  desc+=$'\n'"$i $a $(host_of "$i")"
  list+="$a"$'\n'
done
if [ -n "$count" ]; then
  cfg="# $n nodes with group services: membership, configuration manager, tokens.
clustertype lc
multinode yes"
else
  cfg="# A one-node cluster: no membership protocol, no token manager.
clustertype single
multinode no"
fi
# The files each daemon keeps cached: its default of 1000 is fewer than one
# directory that a program fills often holds, and a file that fell out is
# looked up and its inode read again at its next use; 20000 take a few MiB
# of the shared segment.
cfg+="
maxfilestocache 20000"
# The page pool, the file cache: the cluster's nodes share a sixteenth of
# the machine's memory, each node's pool from 64 MiB (what a daemon needs
# to keep a few hundred blocks in flight) to 1 GiB.  A pool is locked page
# by page as it first uses it, so it takes memory only as it fills.  A
# pagepool line in KARV_CONFIG comes later in the file and wins.
pool=$(awk -v n="$n" '/^MemTotal:/ { m = int($2 / 16384 / n)
  print (m > 1024 ? 1024 : m < 64 ? 64 : m) "M" }' /proc/meminfo)
cfg+="
dmapienable $dmapi
pagepool $pool"
[ -z "${KARV_CONFIG:-}" ] || cfg+=$'\n'"$KARV_CONFIG"

for i in $(seq 1 "$n"); do
  "$nodes" usrview "$name" "$i"
  on "$i" "cmake --install '$build' --prefix $inst >/dev/null" || report "$i" "installing the programs failed"
  on "$i" "mkdir -p /var/karv/etc $gen /var/karv/tmp && cd /var/karv/etc &&
    printf '%s\n' '$desc' > zupts.nodes && printf '%s' '$list' > /etc/cluster.nodes &&
    { [ -e karv.cfg ] || printf '%s\n' '$cfg' > karv.cfg; } &&
    for s in zeltready karvup.scr karvdown.scr; do
      [ -e \$s ] || { printf '#!/bin/sh\nexit 0\n' > \$s; chmod 755 \$s; }
    done"
  if [ -n "$count" ]; then
    on "$i" "setsid -f sh -c 'echo \$\$ > $gen/zupts.pid; exec $inst/bin/zupts -b 100 -t 800' \
      </dev/null >$gen/zupts.log 2>&1"
    await "$i" 10 "the group service did not come up" "[ -S /var/karv/zupts.sock ]"
  fi
  on "$i" "setsid -f sh -c 'echo \$\$ > $gen/karvhost.pid; \
      exec $inst/bin/karvhost --device /dev/qd0 --module $inst/lib/libkarv.so' </dev/null >$gen/karvhost.log 2>&1"
  await "$i" 10 "the host did not come up" "[ -S /dev/qd0 ]"
done

start_daemon() {
  on "$1" "rm -f $gen/karvd.rc $gen/karvd.out $gen/karvd.err
    setsid -f bash -c 'setsid sh -c \"echo \\\$\\\$ > $gen/karvd.pid; exec $inst/bin/karvd -d /var/karv/etc\" \
      >$gen/karvd.out 2>$gen/karvd.err; echo \$? > $gen/karvd.rc' </dev/null >/dev/null 2>&1"
}
# Status 2 once the daemon has ended, else 1: the end of a wait's condition.
daemon_ended="{ [ -s $gen/karvd.rc ] && exit 2; exit 1; }"
# The daemon's line, or daemon_ended.
daemon_says() { echo "grep -q '$1' $gen/karvd.out 2>/dev/null || $daemon_ended"; }

# fs1 over the file disks in /srv/karv-NAME, which every node sees: its line
# in every node's administration database, then made on node 1 unless its
# disks are there already (an earlier run's: found, never formatted again),
# then mounted on every node, the last first as by hand.  The line names the
# two disks made here and no other file of the folder: a disk that a disk
# command added and removed again is no disk of fs1 (the daemon refuses a
# listed disk that the file system's descriptor does not name), and the
# descriptor on these two names every disk fs1 has.
fsdir=/srv/karv-$name
# Each node's recovery log: the format's 256 KiB wraps every few hundred
# changes of names, each wrap writing back the metadata it covers.
log_size=4M
# The inode limit: without one the format fixes it at its first allocation
# (10 240 inodes on two disks of 512M, whatever space is free).  As many as
# there are 8 KiB subblocks with their 512-byte inodes on the two disks
# lets the inode map grow with the files made.
max_inodes=$(( 2 * $(numfmt --from=iec "$disk_size") / (8192 + 512) ))
make_and_mount_fs() {
  local disks=() d i line how
  mkdir -p "$fsdir"
  for d in "$fsdir/d1" "$fsdir/d2"; do [ -f "$d" ] && disks+=("$d"); done
  local made=0
  if [ ${#disks[@]} = 0 ]; then
    disks=("$fsdir/d1" "$fsdir/d2")
    made=1
  fi
  line="fs1 rw,disks=$(IFS=';'; echo "${disks[*]/%/:file}") /mnt/fs1"
  for i in $(seq 1 "$n"); do
    on "$i" "mkdir -p /mnt/fs1 && printf '%s\n' '$line' > /var/karv/etc/filesystems" ||
      report "$i" "writing the file system's line failed"
  done
  if [ $made = 1 ]; then
    local desc="$fsdir/d1:file:512:1:1:1;$fsdir/d2:file:512:2:1:1"
    on 1 "truncate -s $disk_size $fsdir/d1 $fsdir/d2 && vrcrfs fs1 -d '$desc' -L $log_size -N $max_inodes" >"$fsdir/vrcrfs.out" 2>&1 || {
      cat "$fsdir/vrcrfs.out" >&2; rm -f "$fsdir/d1" "$fsdir/d2"
      report 1 "making fs1 failed"; }
    how="made over 2 file disks of $disk_size in $fsdir"
  else
    # The device that vrcrfs made on the nodes of the earlier run.
    for i in $(seq 1 "$n"); do
      on "$i" "qxremote mkdevice fs1" || report "$i" "making the device /dev/fs1 failed"
    done
    how="found on its ${#disks[@]} disks in $fsdir (not formatted again)"
  fi
  for i in $(seq "$n" -1 1); do
    on "$i" "karvmount M:fs1 && mountpoint -q /mnt/fs1" || report "$i" "mounting fs1 on /mnt/fs1 failed"
  done
  echo "fs1: $how, mounted on /mnt/fs1 on $( [ "$n" = 1 ] && echo node 1 || echo "nodes 1-$n")"
}

# The first node to join becomes the configuration manager: the others start
# once its group service has approved its join (no other daemon runs yet).
start_daemon 1
if [ "$n" -gt 1 ]; then
  await 1 "$ready_secs" "karvd did not join the daemons' group" \
    "grep -q 'group KarvGroup: protocol [0-9]* approved' $gen/zupts.log || $daemon_ended"
fi
for i in $(seq 2 "$n"); do start_daemon "$i"; done
for i in $(seq 1 "$n"); do
  await "$i" "$ready_secs" "karvd did not become ready within $ready_secs s" "$(daemon_says 'karvd ready')"
done
for i in $(seq 1 "$n"); do
  echo "node $i ($(host_of "$i")): karvd ready (pid $(on "$i" "cat $gen/karvd.pid"))"
done
[ $make_fs = 0 ] || make_and_mount_fs

# The pool the nodes have: the last pagepool line of node 1's configuration.
pool_said=$(on 1 "awk '{ k = tolower(\$1); sub(/=.*/, \"\", k) }
  k == \"pagepool\" { v = \$0; sub(/^[^ =]*[ =]+/, \"\", v) } END { print v }' /var/karv/etc/karv.cfg")
echo "cluster $name: $n node(s) ready, a page pool of $pool_said on each (it fills as it is used)"
echo "run a command on node I:  $nodes exec $name I CMD   (e.g. I=1, CMD: ls -l /mnt/fs1)"
[ $make_fs = 0 ] ||
  echo "unmount fs1 on node I:    $nodes exec $name I umount /mnt/fs1"
echo "take the cluster down:    $top/scripts/cluster-down.sh $name"
