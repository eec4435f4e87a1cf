#!/usr/bin/env bash
# Configures and builds karv in ./build (or $KARV_BUILD).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$top/build}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=${KARV_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j "$(nproc)"
