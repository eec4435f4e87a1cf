# Shared by the token tests between node namespaces (sourced): node programs
# that read commands from a FIFO and answer each with "done <command>".
# The caller sets prog (the program), ready (its start-up line), nodes (the
# harness), name and the node count n, then calls nodes_up.
#   cmd I LINE runs a command on node I; its output is then in $dir/out.
fail() {
  echo "FAIL: $*" >&2
  for f in "$dir"/log*; do [ -f "$f" ] && { echo "== $f"; tail -"${logtail:-400}" "$f"; } >&2; done
  exit 1
}
cleanup() { "$nodes" down "$name" >/dev/null 2>&1 || true; rm -rf "$KARVNODES_DIR"; }
nodes_up() {
  trap cleanup EXIT
  "$nodes" up "$name" "$n" >/dev/null
  dir=$KARVNODES_DIR/$name/disks
  for i in $(seq "$n"); do echo "$name-n$i"; done >"$dir/nodes"
}
# start I: starts node I's program, or starts it again after it ended.
start() {
  [ -p "$dir/f$1" ] || mkfifo "$dir/f$1"
  local started; started=$(grep -c "$ready" "$dir/log$1" 2>/dev/null || true)
  "$nodes" exec "$name" "$1" bash -c \
    "setsid '$prog' -n '$dir/nodes' -f '$dir/f$1' -s 0 >>'$dir/log$1' 2>&1 </dev/null &"
  for _ in $(seq 50); do
    [ "$(grep -c "$ready" "$dir/log$1" 2>/dev/null || true)" -gt "${started:-0}" ] && return
    sleep 0.1
  done
  fail "node $1 did not start"
}
# pidof_node I: the pid of node I's program, as its latest start-up line gives it.
pidof_node() { sed -n "s/^$ready: node [0-9]* pid \([0-9]*\)\$/\1/p" "$dir/log$1" | tail -1; }
ndone() { grep -c '^done ' "$dir/log$1" 2>/dev/null || true; }
waitdone() {  # waitdone I COUNT: until node I has finished COUNT commands
  for _ in $(seq "${waitsteps:-200}"); do
    [ "$(ndone "$1")" -ge "$2" ] && return
    sleep 0.05
  done
  fail "node $1: no answer"
}
cmd() {
  local n; n=$(ndone "$1")
  echo "mark $n" >>"$dir/log$1"
  echo "$2" >"$dir/f$1"
  waitdone "$1" $((n + 1))
  sed -n "/^mark $n\$/,\$p" "$dir/log$1" >"$dir/out"
}
has() { grep -qF -- "$1" "$dir/out" || fail "$2: no '$1' in: $(cat "$dir/out")"; }
# waiting I LINE WHAT: sends a command that must not be answered within a
# second; answered I TEXT WHAT: its answer, once it comes, holds TEXT.
waiting() {
  pending=$(ndone "$1")
  echo "$2" >"$dir/f$1"
  sleep 1
  [ "$(ndone "$1")" = "$pending" ] || fail "$3: answered at once"
}
answered() {
  waitdone "$1" $((pending + 1))
  tail -3 "$dir/log$1" | grep -qF -- "$2" || fail "$3: $(tail -3 "$dir/log$1")"
}
