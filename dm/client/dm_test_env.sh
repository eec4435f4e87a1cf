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
name=$("$nodes" name $3 $$)
fsdir=/srv/karv-$name
work=$(mktemp -d "/tmp/$3-out.XXXXXX")
fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() { "$nodes" down "$name" >/dev/null 2>&1 || true; rm -rf "$KARVNODES_DIR" "$work" "$fsdir"; }
trap cleanup EXIT
on() { "$nodes" exec "$name" "$1" bash -c "$2"; }
# Two nodes with data management, and fs2 made with it over two file
# disks, known to both nodes and not mounted.
dm_cluster_with_fs2() {
  local out line
  out=$(bash "$src/scripts/cluster-up.sh" --dmapi "$name" 2 2>&1) || fail "cluster-up: $out"
  line="fs2 rw,disks=$fsdir/e1:file;$fsdir/e2:file /mnt/fs2"
  for i in 1 2; do on $i "mkdir -p /mnt/fs2 && echo '$line' >> /var/karv/etc/filesystems"; done
  on 1 "truncate -s 256M $fsdir/e1 $fsdir/e2 &&
    vrcrfs fs2 -z yes -d '$fsdir/e1:file:512:1:1:1;$fsdir/e2:file:512:2:1:1' >/dev/null" ||
    fail "vrcrfs fs2 -z yes"
}
