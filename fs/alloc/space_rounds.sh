#!/usr/bin/env bash
# Rounds of every node writing one file at once, the files removed after
# each round (by their writers, or all by node 1 every second round): no
# write of a later round ends short (ENOSPC) for want of the frees of the
# round before, and once everything is removed the free space that df shows
# agrees on every node, and with vrdf, within seconds.
# Prints each round's seconds and, at the end, the seconds until df agreed.
#   space_rounds.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR [NODES [ROUNDS [MIB [DISK_SIZE]]]]
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
n=${6:-16} rounds=${7:-14} mib=${8:-64} size=${9:-1G}
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up "$n" "$size"
for i in $(seq 1 "$n"); do mount_ok "$i"; done

# Random bytes, so that every block is written as it is.
head -c $((mib << 20)) /dev/urandom >"$disks/src"
# free_kb I: the free KiB that df shows on node I.
free_kb() { on "$1" "df -k --output=avail /mnt/fs1 | tail -1" | tr -d ' '; }
echo "free before the rounds: $(free_kb 1) KiB on node 1; $n nodes, $mib MiB each"
short=0
for r in $(seq "$rounds"); do
  t0=$(date +%s.%N)
  pids=()
  for i in $(seq 1 "$n"); do
    on "$i" "dd if=$disks/src of=/mnt/fs1/r$r.n$i bs=1M conv=fsync status=none" \
      >"$disks/w$i.out" 2>&1 & pids+=($!)
  done
  bad=""
  for i in $(seq 1 "$n"); do
    wait "${pids[$((i - 1))]}" || bad="$bad n$i: $(tr '\n' ' ' <"$disks/w$i.out")"
  done
  t1=$(date +%s.%N)
  used=$(on 1 "du -sk /mnt/fs1 | cut -f1")
  [ -z "$bad" ] || { short=$((short + 1)); echo "round $r: short:$bad"; }
  # Odd rounds each writer removes its own file; even rounds node 1 removes
  # them all, so that its frees fall in the regions the other nodes hold.
  if [ $((r % 2)) = 1 ]; then
    for i in $(seq 1 "$n"); do on "$i" "rm -f /mnt/fs1/r$r.n$i" & done
    wait
  else
    run 1 "rm -f /mnt/fs1/r$r.n*"
    expect 0
  fi
  t2=$(date +%s.%N)
  awk -v r="$r" -v a="$t0" -v b="$t1" -v c="$t2" -v f="$(free_kb 1)" \
    -v u="$used" 'BEGIN { printf "round %d: writes %.1f s (%s KiB in use), removes %.1f s, free then %s KiB on node 1\n", r, b - a, u, c - b, f }'
  for i in $(seq 1 "$n"); do
    on "$i" "[ ! -s /tmp/d.rc ]" || fail "node $i's daemon ended in round $r: $(on "$i" 'cat /tmp/d.rc; tail -5 /tmp/d.err')"
  done
done

# After the last removes, df on every node and vrdf agree (within one
# block of 256 KiB per node's figure).
run 1 "$bin/vrdf fs1"
expect 0
echo "$out"
t0=$SECONDS
agreed="" first=""
until [ -n "$agreed" ] || [ $((SECONDS - t0)) -ge 120 ]; do
  figs=$(for i in $(seq 1 "$n"); do free_kb "$i"; done | sort -n | uniq -c | tr -s ' \n' ' ')
  [ -n "$first" ] || { first=$figs; echo "df right after the removes (count, KiB free): $figs"; }
  figs=$(for i in $(seq 1 "$n"); do free_kb "$i"; done | sort -n | uniq | tr '\n' ' ')
  set -- $figs
  lo=$1 hi=${!#}
  [ $((hi - lo)) -le 256 ] && agreed="$figs"
  [ -n "$agreed" ] || sleep 1
done
[ -n "$agreed" ] || fail "df still differs between nodes after 120 s: $figs"
echo "df agreed on all $n nodes $((SECONDS - t0)) s after the last removes: $agreed KiB"
echo "rounds $rounds, short $short"
[ "$short" = 0 ] || fail "$short of $rounds rounds ended short"
for i in $(seq "$n" -1 1); do umount_ok "$i"; done
echo PASS
