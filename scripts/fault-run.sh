#!/usr/bin/env bash
# Randomized fault runs over many seeds (as root): builds if needed, then
# runs the daemons' fault run (kills, partitions, restarts, console
# traffic; membership agreement after each seed) and the token fault run
# (partitions and killed clients under random conflicting locks; no
# conflicting holders) for
# SEEDS seeds from FIRST_SEED with STEPS random steps each.  A failing seed
# is named; run it alone with `scripts/fault-run.sh SEED 1`.
#   scripts/fault-run.sh [FIRST_SEED [SEEDS [STEPS]]]    (defaults 1 50 12)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$top/build}
first=${1:-1} seeds=${2:-50} steps=${3:-12}
"$top/scripts/build.sh" >/dev/null
"$top/quintal/karvd_fault_run_test.sh" "$top/platform/nodes/karvnodes" \
  "$build/platform/host/karvhost" "$build/karvd/karvd" "$build/platform/groupsvc/zupts" \
  "$build/cfgmgr/karvadm" "$top" "$first" "$seeds" "$steps"
"$top/tm/tm_fault_run_test.sh" "$build/tm/ctnode" "$top/platform/nodes/karvnodes" \
  "$first" "$seeds" "$steps"
