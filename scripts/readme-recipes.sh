#!/usr/bin/env bash
# Runs the README's administration recipes as written: every indented block
# of its section "Everyday administration", in order, in one bash with -e,
# against a three-node cluster that it starts (the README's cluster karv1
# becomes NAME, its disk folder /srv/karv-NAME), and takes the cluster down.
# A block that fails stops the run with the block's text and exit status.
#   scripts/readme-recipes.sh [NAME]     (default NAME: rdme; as root)
#   KARV_RECIPES_KEEP=1 leaves the cluster up; KARV_RECIPES_UP=0 uses a
#   cluster NAME that is already up.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
name=${1:-rdme}
[ "$(id -u)" = 0 ] || { echo "readme-recipes: must run as root" >&2; exit 1; }
script=$(mktemp /tmp/readme-recipes.XXXXXX)
export RECIPE_STATE=$script.block
trap 'rm -f "$script" "$RECIPE_STATE"' EXIT
# The section's code blocks: lines indented by four blanks; a blank line
# inside a block belongs to it.
awk -v name="$name" '
  /^## / { inside = ($0 == "## Everyday administration"); next }
  !inside { next }
  /^    / { if (!open) { n++; printf "\necho %d > \"$RECIPE_STATE\"; echo \"--- block %d\"\n", n, n }
            open = 1; line = substr($0, 5); gsub(/karv1/, name, line); print line; next }
  /^$/ { if (open) print ""; next }
  { open = 0 }
  END { print "\necho \"--- all " n " blocks ran\"" }
' "$top/README.md" > "$script"
grep -q '^echo 1 > ' "$script" || { echo "readme-recipes: no blocks in the section" >&2; exit 1; }
if [ "${KARV_RECIPES_UP:-1}" = 1 ]; then
  rm -rf "/srv/karv-$name"
  bash "$top/scripts/cluster-up.sh" "$name" 3 >/dev/null
fi
down() { [ "${KARV_RECIPES_KEEP:-0}" = 1 ] || bash "$top/scripts/cluster-down.sh" "$name" >/dev/null 2>&1 || true; }
cd "$top"
rc=0
bash -euo pipefail "$script" || rc=$?
if [ $rc != 0 ]; then
  b=$(cat "$RECIPE_STATE" 2>/dev/null || echo 0)
  echo "readme-recipes: block $b of the section failed with status $rc:" >&2
  awk -v want="$b" '/^echo [0-9]+ > / { n = $2; next } n == want' "$script" >&2
fi
down
exit $rc
