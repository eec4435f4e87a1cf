#!/usr/bin/env bash
# Randomized fault runs over many seeds (as root): builds if needed, then
# runs the daemons' fault run for SEEDS seeds from FIRST_SEED with STEPS
# random steps each.  A failing seed is named; run it alone with
# `scripts/fault-run.sh SEED 1`.
#   scripts/fault-run.sh [FIRST_SEED [SEEDS [STEPS]]]    (defaults 1 50 12)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$top/build}
"$top/scripts/build.sh" >/dev/null
exec "$top/quintal/karvd_fault_run_test.sh" "$top/platform/nodes/karvnodes" \
  "$build/platform/host/karvhost" "$build/karvd/karvd" "$build/platform/groupsvc/zupts" \
  "$build/cfgmgr/karvadm" "$top" "${1:-1}" "${2:-50}" "${3:-12}"
