#!/usr/bin/env bash
# Fragments the free space of a mounted file system for the defragmenter's
# tests: in DIR, COUNT small files of 1 to 28 subblocks of SUBBLOCK bytes
# (default 8192) with a big file after every 40th, then two small files of
# every three removed, so that the kept files' last blocks lie scattered in
# partly used blocks.  Prints the number of files left.
#   defrag_fragment.sh DIR [COUNT [SUBBLOCK]]
set -euo pipefail
dir=$1 count=${2:-400} sub=${3:-8192}
mkdir -p "$dir"
cd "$dir"
RANDOM=105
for i in $(seq 1 "$count"); do
  head -c $(( (RANDOM % 28 + 1) * sub - RANDOM % (sub / 2) )) /dev/urandom > "s$i"
  if [ $(( i % 40 )) = 0 ]; then head -c $(( 300 * sub + 123 )) /dev/urandom > "big$i"; fi
done
for i in $(seq 1 "$count"); do
  if [ $(( i % 3 )) != 0 ]; then rm -f "s$i"; fi
done
sync
ls | wc -l
