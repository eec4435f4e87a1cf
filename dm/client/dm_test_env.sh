# The frame of the data-management tests on real nodes, sourced with the
# source and build directories and a cluster name prefix: the node tool,
# a cluster name of this run, a scratch folder $work, fail, on (run on a
# node) and the clean-up at exit.
set -euo pipefail
src=$(realpath "$1")
export KARV_BUILD=$(realpath "$2") KARV_SKIP_BUILD=1
export KARVNODES_DIR=$(mktemp -d "/tmp/$3-nodes.XXXXXX")
export KARVNODES_OWNER=$$
nodes=$src/platform/nodes/karvnodes
name=$3$(( $$ % 100000 ))
fsdir=/srv/karv-$name
work=$(mktemp -d "/tmp/$3-out.XXXXXX")
fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() { "$nodes" down "$name" >/dev/null 2>&1 || true; rm -rf "$KARVNODES_DIR" "$work" "$fsdir"; }
trap cleanup EXIT
on() { "$nodes" exec "$name" "$1" bash -c "$2"; }
