#!/usr/bin/env bash
# qxchconfig's change of new nodes to old over a small node list: the
# named node loses its "new" flag, the others stay; a list that the caller
# may not write is a failure that leaves it as it was.
#   qxchconfig_test.sh SOURCE_DIR
set -euo pipefail
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
printf '%s\n' '10.0.0.1 quorum' '10.0.0.2 new' '10.0.0.3 new quorum' > "$d/list"
run() { KARV_NODE_LIST=$d/list sh "$1/platform/admin/qxchconfig" addNodeState=old "$2"; }
run "$1" 10.0.0.3 >/dev/null
want=$(printf '%s\n' '10.0.0.1 quorum' '10.0.0.2 new' '10.0.0.3 quorum')
[ "$(cat "$d/list")" = "$want" ] || { echo "FAIL: list after change: $(cat "$d/list")" >&2; exit 1; }
if command -v setpriv >/dev/null && [ "$(id -u)" = 0 ]; then
  chmod 755 "$d"; chmod 644 "$d/list"
  if setpriv --reuid 3001 --regid 3001 --clear-groups \
      env KARV_NODE_LIST="$d/list" sh "$1/platform/admin/qxchconfig" addNodeState=old 10.0.0.2 \
      >"$d/out" 2>&1; then
    echo "FAIL: an unwritable list was reported changed: $(cat "$d/out")" >&2; exit 1
  fi
  grep -q "cannot write" "$d/out" || { echo "FAIL: message: $(cat "$d/out")" >&2; exit 1; }
  [ "$(cat "$d/list")" = "$want" ] || { echo "FAIL: list changed" >&2; exit 1; }
fi
echo "qxchconfig: ok"
