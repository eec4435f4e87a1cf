#!/usr/bin/env bash
# Configures and builds karv in ./build (or $KARV_BUILD); $KARV_CMAKE_ARGS
# adds configuration options (e.g. -DKARV_SANITIZE=ON).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$top/build}
# shellcheck disable=SC2086
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=${KARV_BUILD_TYPE:-RelWithDebInfo} \
      ${KARV_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "${KARV_JOBS:-$(nproc)}"
