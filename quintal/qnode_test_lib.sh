# Shared part of the karvqnode tests on harness nodes, sourced by them after
# they set qnode, zupts, syslogd, src and name.  It makes the work folder,
# takes the nodes down at the end (also on failure, with the logs), and
# gives the helpers below.
nodes=$src/platform/nodes/karvnodes
export KARVNODES_DIR=$(mktemp -d /tmp/qnode-test.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
work=$KARVNODES_DIR/work
mkdir -p "$work"
cleanup() {
  local rc=$?
  [ $rc -ne 0 ] && for f in "$work"/*.log; do echo "== $f"; tail -60 "$f"; done
  "$nodes" down "$name" >/dev/null 2>&1 || true
  rm -rf "$KARVNODES_DIR"
  exit $rc
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -n "${QUINTAL_TEST_HOLD:-}" ] && sleep "$QUINTAL_TEST_HOLD"; exit 1; }

# wait_for I REGEX [SECONDS]: until node I's program has printed a match.
wait_for() {
  local end=$((SECONDS + ${3:-30}))
  until grep -Eq -- "$2" "$work/q$1.log" 2>/dev/null; do
    [ $SECONDS -ge $end ] && fail "node $1 never printed: $2"
    sleep 0.1
  done
}
count() { grep -Ec -- "$2" "$work/q$1.log" 2>/dev/null || true; }
# cmd I LINE: a command to node I's program; waits for its "done".
cmd() {
  local n; n=$(count "$1" '^done ')
  echo "$2" >"$work/f$1"
  local end=$((SECONDS + 60))
  until [ "$(count "$1" '^done ')" -gt "$n" ]; do
    [ $SECONDS -ge $end ] && fail "node $1: no answer to '$2'"
    sleep 0.1
  done
}

# qnodes_up N: N nodes of cluster type LC, each with the cluster
# description, the node list, the administration scripts, its group
# service and a syslog listener.
qnodes_up() {
  "$nodes" up "$name" "$1" >/dev/null
  local desc="# type lc" list="" i a
  for i in $(seq 1 "$1"); do
    a=$("$nodes" addr "$name" "$i")
    desc="$desc"$'\n'"$i $a $name-n$i"
    list="$list$a"$'\n'
  done
  for i in $(seq 1 "$1"); do
    "$nodes" exec "$name" "$i" bash -c "mkdir -p /var/karv/etc /var/karv/tmp &&
      printf '%s\n' '$desc' >/var/karv/etc/zupts.nodes && printf '%s' '$list' >/var/karv/etc/cluster.nodes &&
      '$src/platform/admin/karvadmin-install' /var/karv/inst"
    "$nodes" exec "$name" "$i" bash -c "setsid '$zupts' -b 100 -t 800 >'$work/zupts$i.log' 2>&1 </dev/null &"
    "$nodes" exec "$name" "$i" bash -c "setsid '$syslogd' >'$work/syslog$i.log' 2>&1 </dev/null &"
  done
  # A view change gives up the group protocols it finds running, so the
  # programs start once every group service sees all nodes.
  local all; all=$(printf '[0-9]+ %.0s' $(seq 1 "$1")); all=${all% }
  for i in $(seq 1 "$1"); do
    local end=$((SECONDS + 30))
    until grep -Eq "view: $all;" "$work/zupts$i.log" 2>/dev/null; do
      [ $SECONDS -ge $end ] && fail "the group service of node $i never saw all nodes"
      sleep 0.05
    done
  done
}

# start I [OPTIONS]: node I's program; its exit code goes to its log.
start() {
  mkfifo "$work/f$1" 2>/dev/null || true
  "$nodes" exec "$name" "$1" bash -c "setsid bash -c \"'$qnode' -n /var/karv/etc/cluster.nodes \
    -i /var/karv/inst -f '$work/f$1' -v ${2:-}; echo exit \\\$?\" >>'$work/q$1.log' 2>&1 </dev/null &"
}
qpid() { pgrep -f -- "-f $work/f$1( |\$)" | head -1; }
