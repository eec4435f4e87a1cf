#!/usr/bin/env bash
# The layer check on three small archives of its own: a base, a middle that
# calls the base, and a top that calls the middle; each case breaks one rule.
#   check_layers_test.sh CHECK_LAYERS_PY
set -euo pipefail
check=$1
dir=$(mktemp -d /tmp/check-layers-test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# archive NAME SOURCE...: lib NAME.a with one member per source text.
archive() {
  local name=$1 n=0
  shift
  rm -f "$dir/lib$name.a"
  for text in "$@"; do
    n=$((n + 1))
    printf '%s\n' "$text" > "$dir/$name$n.cpp"
    g++ -c -O0 -o "$dir/$name$n.o" "$dir/$name$n.cpp"
    ar rcs "$dir/lib$name.a" "$dir/$name$n.o"
  done
}
base() { archive base "int baseCall() { return 1; } $1" "${2:-}"; }
middle() { archive middle "int baseCall(); int middleCall() { return baseCall(); } $1"; }
top() { archive top "int middleCall(); int topCall() { return middleCall(); } $1"; }
layers() {
  printf '%s\n' "# the layers" "layer low: base" "layer high: middle top" "$@" > "$dir/layers.txt"
}
# expect STATUS TEXT [ARCHIVE...]: the check's status and a line of its output.
expect() {
  local rc=0 out want=$1 text=$2
  shift 2
  [ $# -gt 0 ] || set -- "$dir/libbase.a" "$dir/libmiddle.a" "$dir/libtop.a"
  out=$(python3 "$check" "$dir/layers.txt" "$@" 2>&1) || rc=$?
  [ "$rc" = "$want" ] || fail "status $rc, not $want: $out"
  [[ $out == *"$text"* ]] || fail "no '$text' in: $out"
}

# Downward calls only.
base ""; middle ""; top ""; layers
expect 0 "3 libraries, 0 listed upward references, 0 faults"

# The base calls the top: a new upward reference, which closes a cycle.
base "int topCall(); int baseUp() { return topCall(); }"
expect 1 "base (low) calls topCall() of top (high), a layer above; it closes the cycle base -> top -> middle -> base"
# Listed, it passes; the printed list is the one line.
layers "up base top topCall()"
expect 0 "1 listed upward references, 0 faults"
out=$(python3 "$check" --print "$dir/layers.txt" "$dir/libbase.a" "$dir/libmiddle.a" "$dir/libtop.a")
[ "$out" = "up base top topCall()" ] || fail "printed: $out"
# Order within a layer counts too: the middle may not call the top.
middle "int topCall(); int middleUp() { return topCall(); }"
expect 1 "middle (high) calls topCall() of top (high), a layer above"
middle ""

# A listed reference that is gone fails until its line is deleted.
base ""
expect 1 "layers.txt:4: 'up base top topCall()' is gone: delete the line"

# A weak body below does not hide the strong one above that replaces it.
layers
base "int topCall(); int baseUp() { return topCall(); }" "__attribute__((weak)) int topCall() { return 0; }"
expect 1 "base (low) calls topCall() of top (high)"
# A strong copy below (one source built into two libraries) serves the call.
base "int topCall(); int baseUp() { return topCall(); }" "int topCall() { return 0; }"
expect 0 "0 faults"
base ""

# Every library is placed, and every placed one is built.
archive stray "int strayCall() { return 2; }"
expect 1 "stray: a library not placed in a layer" \
  "$dir/libbase.a" "$dir/libmiddle.a" "$dir/libtop.a" "$dir/libstray.a"
expect 1 "top: placed in layer high but not built" "$dir/libbase.a" "$dir/libmiddle.a"
echo "layer check: all cases behave"
