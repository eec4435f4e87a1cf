#!/usr/bin/env bash
# The randomized stress of every file operation on real daemons, for many
# seeds (as root): builds if needed, then on NODES nodes runs PROCS
# processes of an ordinary user per node, each OPERATIONS operations of
# stress_mix in its own tree and one shared tree, for SEEDS seeds from
# FIRST_SEED, with vrfsck -n after each seed.  EXCLUDE leaves kinds out
# (e.g. mmapread,mmapwrite); the first failing seed ends the run.
#   scripts/stress-mix.sh [NODES [FIRST_SEED [SEEDS [OPERATIONS [PROCS [EXCLUDE]]]]]]
#   (defaults 1 1 20 3000 4)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARV_BUILD:-$top/build}
[ "${KARV_SKIP_BUILD:-}" = 1 ] || "$top/scripts/build.sh" >/dev/null
# The test takes this process's place, so that a signal meant for the run
# (a SIGTERM) reaches it: it ends its stress processes and its cluster.
exec "$top/kernext/linux/mount_stress_test.sh" "$top/platform/nodes/karvnodes" \
  "$build/platform/host/karvhost" "$build/karvd/karvd" "$build/platform/groupsvc/zupts" \
  "$top" "$build/kernext/linux/stress_mix" "${1:-1}" "${2:-1}" "${3:-20}" "${4:-3000}" "${5:-4}" "${6:-}"
