#!/usr/bin/env bash
# Fragments the free space of a mounted file system for the defragmenter's
# tests: in DIR, COUNT directories, each with a few small files and every
# tenth with a big file after it, then two directories of every three
# removed, so that the kept files' and directories' last blocks lie
# scattered in partly used blocks.  Prints the number of files left.
#   defrag_fragment.sh DIR [COUNT [SUBBLOCK]]
set -euo pipefail
dir=$1 count=${2:-300} sub=${3:-8192}
mkdir -p "$dir"
cd "$dir"
RANDOM=105
for i in $(seq 1 "$count"); do
  mkdir "x$i"
  for j in $(seq 1 $(( i % 5 + 1 ))); do
    head -c $(( (RANDOM % 28 + 1) * sub - RANDOM % (sub / 2) )) /dev/urandom > "x$i/f$j"
  done
  if [ $(( i % 10 )) = 0 ]; then head -c $(( 100 * sub + 123 )) /dev/urandom > "big$i"; fi
done
for i in $(seq 1 "$count"); do
  if [ $(( i % 3 )) != 0 ]; then rm -rf "x$i"; fi
done
sync
find . -type f | wc -l
