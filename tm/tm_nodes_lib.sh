# Shared by the token manager's node tests (sourced): starting tmnode on a
# node of the cluster $name, running commands through its FIFO and
# checking their output.  The caller sets tmnode, nodes, dir and fail.

# start I: starts tmnode on node I, token server node address 0.
start() {
  mkfifo "$dir/f$1"
  "$nodes" exec "$name" "$1" bash -c \
    "setsid '$tmnode' -n '$dir/nodes' -f '$dir/f$1' -s 0 >>'$dir/log$1' 2>&1 </dev/null &"
  for _ in $(seq 50); do
    grep -q "tmnode ready" "$dir/log$1" 2>/dev/null && return
    sleep 0.1
  done
  fail "node $1 did not start"
}
ndone() { grep -c '^done ' "$dir/log$1" 2>/dev/null || true; }
waitdone() {  # waitdone I COUNT: until node I has finished COUNT commands
  for _ in $(seq 600); do
    [ "$(ndone "$1")" -ge "$2" ] && return
    sleep 0.05
  done
  fail "node $1: no answer"
}
# cmd I LINE: runs a command on node I; its output is then in $dir/out.
cmd() {
  local n; n=$(ndone "$1")
  echo "mark $n" >>"$dir/log$1"
  echo "$2" >"$dir/f$1"
  waitdone "$1" $((n + 1))
  sed -n "/^mark $n\$/,\$p" "$dir/log$1" >"$dir/out"
}
has() { grep -qF -- "$1" "$dir/out" || fail "$2: no '$1' in: $(head -5 "$dir/out")"; }
