#!/usr/bin/env bash
# The weak-definition check on a small build of its own: a program from a
# stand-in, a default with its real definition, and an inline function (weak
# too, but never a stand-in), then sources whose least answers no linker
# sees; each case breaks one rule.
#   check_weak_test.sh CHECK_WEAK_PY
set -euo pipefail
check=$1
dir=$(mktemp -d /tmp/check-weak-test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$dir/src/a" "$dir/src/b"
cat > "$dir/src/a/PartInterim.cpp" <<'EOF'
__attribute__((weak)) int partEntry(int) { return 0; }
EOF
cat > "$dir/src/a/PartDefaults.cpp" <<'EOF'
__attribute__((weak)) int partDefault() { return 1; }
EOF
cat > "$dir/src/b/Upper.cpp" <<'EOF'
int partDefault() { return 2; }
inline int helper(int x) { return x + 1; }
int useHelper(int x) { return helper(x); }
EOF
cat > "$dir/src/b/Real.cpp" <<'EOF'
int partEntry(int) { return 3; }
EOF
cat > "$dir/src/b/Other.cpp" <<'EOF'
__attribute__((weak)) int partEntry(int) { return 4; }
EOF
cat > "$dir/src/b/prog_main.cpp" <<'EOF'
int partEntry(int);
int partDefault();
int useHelper(int);
int main() { return partEntry(0) + partDefault() + useHelper(0); }
EOF

# build OBJECTS...: objects laid out as CMake does, and the program from them.
build() {
  rm -rf "$dir/build"
  local objs=()
  for f in "$@"; do
    local o="$dir/build/${f%%/*}/CMakeFiles/t.dir/${f#*/}.o"
    mkdir -p "$(dirname "$o")"
    g++ -c -O0 -o "$o" "$dir/src/$f"
    objs+=("$o")
  done
  g++ -o "$dir/build/prog" "${objs[@]}"
}
list() { printf '%s\n' "# the list" "$@" > "$dir/list.txt"; }
# expect STATUS TEXT: the check's status and a line of its output.
expect() {
  local rc=0 out
  out=$(python3 "$check" "$dir/list.txt" "$dir/src" "$dir/build" "$dir/build/prog" 2>&1) || rc=$?
  [ "$rc" = "$1" ] || fail "status $rc, not $1: $out"
  [[ $out == *"$2"* ]] || fail "no '$2' in: $out"
}

stand_in="interim a/PartInterim.cpp partEntry(int)"
default="default a/PartDefaults.cpp partDefault()"

build a/PartInterim.cpp a/PartDefaults.cpp b/Upper.cpp b/prog_main.cpp
list "$stand_in" "$default"
expect 0 "2 listed weak definitions, 0 constant answers, 0 files of least answers, 0 faults"
list "$default"
expect 1 "partEntry(int) (a/PartInterim.cpp): a weak definition not on list.txt"
list "interim b/Upper.cpp partEntry(int)" "$default"
expect 1 "partEntry(int): a interim entry lives in a *Interim.cpp, not b/Upper.cpp"
list "$stand_in" "default a/PartDefaults.cpp partGone()" "$default"
expect 1 "partGone(): listed in a/PartDefaults.cpp, which has no weak definition"

# The stand-in's subsystem is built: its real definition wins in the program.
build a/PartInterim.cpp a/PartDefaults.cpp b/Upper.cpp b/Real.cpp b/prog_main.cpp
list "$stand_in" "$default"
expect 1 "partEntry(int): a stand-in with a real definition in b/Real.cpp"
expect 1 "prog: the stand-in partEntry(int) is linked as a real definition"

# Two weak bodies of one name: the link order picks one.
build a/PartInterim.cpp b/Other.cpp a/PartDefaults.cpp b/Upper.cpp b/prog_main.cpp
expect 1 "partEntry(int): weak definitions in a/PartInterim.cpp, b/Other.cpp"

# A default whose real definition the daemon does not link.
cat > "$dir/src/b/Upper2.cpp" <<'EOF'
int useHelper(int x) { return x; }
EOF
build a/PartInterim.cpp a/PartDefaults.cpp b/Upper2.cpp b/prog_main.cpp
expect 1 "partDefault(): a default with no real definition: it is a stand-in"
o=$dir/build/b/CMakeFiles/t.dir/Upper.cpp.o
g++ -c -O0 -o "$o" "$dir/src/b/Upper.cpp"
expect 1 "prog: links the default partDefault(), not its real definition"
# Answers no linker sees: a header function that only returns a constant,
# and a source file of least answers, each fail until listed with a reason.
build a/PartInterim.cpp a/PartDefaults.cpp b/Upper.cpp b/prog_main.cpp
cat > "$dir/src/a/Part.h" <<'EOF'
inline bool partReady(int) { return true; }
inline int partCount(int n) { return n; }
EOF
cat > "$dir/src/b/Least.cpp" <<'EOF'
int leastOne(int) { return 0; }
bool leastTwo()
{
  return false;
}
void leastThree(int) {}
int realOne(int x) { return x * 2; }
EOF
constant="constant a/Part.h partReady every part is ready at once"
least="least b/Least.cpp nothing asks these more than the least"
list "$stand_in" "$default"
expect 1 "partReady (a/Part.h): a header function that only returns a constant"
expect 1 "b/Least.cpp: a file of least answers, not on list.txt"
list "$stand_in" "$default" "$constant" "$least"
expect 0 "1 constant answers, 1 files of least answers, 0 faults"
list "$stand_in" "$default" "constant a/Part.h partReady" "$least"
expect 1 "expected 'constant FILE NAME REASON'"
# Built: the listed lines are stale.
echo 'inline bool partReady(int n) { return n > 0; }' > "$dir/src/a/Part.h"
echo 'int realOne(int x) { return x * 2; }' > "$dir/src/b/Least.cpp"
list "$stand_in" "$default" "$constant" "$least"
expect 1 "partReady of a/Part.h no longer only returns a constant: delete the line"
expect 1 "b/Least.cpp is no longer a file of least answers: delete the line"
echo "weak-definition check test: all checks passed"
