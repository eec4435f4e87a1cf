#!/usr/bin/env bash
# The control device's refusals to an ordinary user (nobody) on a one-node
# cluster of the node harness: the connections one user may hold and the
# host threads they cost are bounded, and a connection whose opener has
# ended serves no more requests.
#   qd_refusals_nodes_test.sh KARVNODES KARVHOST PROBE
set -euo pipefail
nodes=$1 host=$2 probe=$3
name=$("$nodes" name qd $$)
export KARVNODES_DIR=$(mktemp -d /tmp/karv-qd-test.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
on() { "$nodes" exec "$name" 1 bash -c "$1"; }
fail() { echo "FAIL: $*" >&2; on 'cat /var/karv/host.log' >&2 || true; exit 1; }
cleanup() { "$nodes" down "$name" >/dev/null 2>&1 || true; rm -rf "$KARVNODES_DIR"; }
trap cleanup EXIT

"$nodes" up "$name" 1 >/dev/null
module=$(cd "$(dirname "$host")/../../kernext/linux" && pwd)/libkarv.so
"$nodes" stage "$name" 1 "$host" "$probe" "$module"
on "setsid -f bash -c 'echo \$\$ > /var/karv/host.pid
      exec /var/karv/bin/karvhost --module /var/karv/bin/libkarv.so --device /dev/qd0' \
      >/var/karv/host.log 2>&1 </dev/null
    for i in \$(seq 100); do [ -S /dev/qd0 ] && exit 0; sleep 0.1; done; exit 1" ||
  fail "host did not come up"
hostpid=$(on "cat /var/karv/host.pid")
as_nobody() { on "setpriv --reuid=65534 --regid=65534 --clear-groups /var/karv/bin/karv_qd_probe $*"; }

as_nobody connections /dev/qd0 "$hostpid" || fail "connection bound"
as_nobody orphan /dev/qd0 || fail "opener ended"
on "kill -0 $hostpid" || fail "the host ended"
echo "ok"
