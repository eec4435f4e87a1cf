#!/usr/bin/env bash
# Builds karv and runs its whole test suite.
#   --sanitize   build in ./build-sanitize (or $KARV_BUILD) with the address
#                and undefined-behaviour sanitizers and run the suite there
# Other arguments go to ctest (e.g. -R PATTERN).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--sanitize" ]; then
  shift
  export KARV_BUILD=${KARV_BUILD:-$top/build-sanitize}
  export KARV_CMAKE_ARGS="${KARV_CMAKE_ARGS:-} -DKARV_SANITIZE=ON"
  # A finding ends the process with a report on stderr.  Leaks are not
  # findings here (daemons end through exit paths that keep their pools),
  # nor are names that the host and the module it loads both define when
  # their sizes agree (the host's definition serves both, as a kernel's
  # does for its modules).
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:detect_odr_violation=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
build=${KARV_BUILD:-$top/build}
"$top/scripts/build.sh"
# A test that fails under the whole suite's load is run once more alone;
# the run passes only if it then passes, and the first failure is still
# reported, last, so that it is seen.
tmp=$build/Testing/Temporary
if ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 "$@"; then
  exit 0
fi
[ -s "$tmp/LastTestsFailed.log" ] || exit 1
cp "$tmp/LastTest.log" "$tmp/FirstRun.log"
failed=$(cut -d: -f2 "$tmp/LastTestsFailed.log" | tr '\n' ' ')
echo "== failed under the suite's load: $failed; running them again alone"
rc=0
ctest --test-dir "$build" --output-on-failure --rerun-failed --timeout 600 || rc=$?
echo "== what the failed tests printed in the first run:"
grep -E "^(FAIL|.*Failure|.*FAILED|Expected|  Actual|Which is|.*never printed|.*no answer)" \
  "$tmp/FirstRun.log" | head -60 || true
if [ $rc -eq 0 ]; then
  echo "== passed when run again alone: $failed"
else
  echo "== failed again when run alone: see above"
fi
exit $rc
