#!/usr/bin/env bash
# Builds the fuzz targets as libFuzzer programs (clang, with the address and
# undefined-behaviour sanitizers) in ./build-fuzz (or $KARV_FUZZ_BUILD) and
# runs each over its checked-in corpus and then for SECONDS more.
#   scripts/fuzz.sh [-t SECONDS] [-j JOBS] [TARGET...]
# SECONDS defaults to 5 (the run CI makes); a long run is e.g. -t 1800.
# New inputs go to build-fuzz/fuzz/<target>-new/, failing ones to
# build-fuzz/fuzz/<target>-crash-*; once the fault is mended, the failing
# input is copied into the target's corpus folder (<dir>/fuzz/<target>/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_FUZZ_BUILD:-$top/build-fuzz}
seconds=5
jobs=$(nproc)
while getopts "t:j:" o; do
  case $o in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-j JOBS] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKARV_FUZZ=ON -DKARV_FUZZ_SECONDS="$seconds" "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target karv_fuzz_all
select=()
if [ $# -gt 0 ]; then
  select=(-R "^fuzz\.($(IFS='|'; echo "$*"))\$")
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" -L fuzz -j "$jobs" --output-on-failure "${select[@]}"
