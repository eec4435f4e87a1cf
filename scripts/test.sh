#!/usr/bin/env bash
# Builds karv and runs its whole test suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$top/build}
"$top/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 "$@"
