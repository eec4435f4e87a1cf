#!/usr/bin/env bash
# qxdumpkthreads over a socket of its own in place of the control device:
# its owner gets the listening process's threads; another user, to whom
# the process is not shown, is told that permission is what is missing;
# a path that nothing serves says so.
#   qxdumpkthreads_test.sh SOURCE_DIR
set -euo pipefail
d=$(mktemp -d)
server=
trap '[ -z "$server" ] || kill "$server"; rm -rf "$d"' EXIT
script=$1/platform/admin/qxdumpkthreads
python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1); time.sleep(120)' "$d/qd" &
server=$!
for _ in $(seq 100); do [ -S "$d/qd" ] && break; sleep 0.1; done
fail() { echo "FAIL: $*" >&2; exit 1; }
out=$(KARV_QD_PATH=$d/qd sh "$script" 2>&1) || fail "the owner: $out"
grep -qx "Kernel threads of the host (pid $server):" <<<"$out" || fail "the owner: $out"
out=$(KARV_QD_PATH=$d/none sh "$script" 2>&1) && fail "a path nothing serves: $out"
[ "$out" = "qxdumpkthreads: no host serves $d/none" ] || fail "a path nothing serves: $out"
if command -v setpriv >/dev/null && [ "$(id -u)" = 0 ]; then
  chmod 755 "$d"
  out=$(setpriv --reuid 3001 --regid 3001 --clear-groups env KARV_QD_PATH="$d/qd" sh "$script" 2>&1) &&
    fail "another user: $out"
  [ "$out" = "qxdumpkthreads: the host that serves $d/qd cannot be read: Permission denied" ] ||
    fail "another user: $out"
fi
echo "qxdumpkthreads: ok"
