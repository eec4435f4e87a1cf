#!/usr/bin/env bash
# The README's administration recipes run as written on three nodes of a
# cluster of this test's own (scripts/readme-recipes.sh), so that a recipe
# that stops working fails here.
#   readme_recipes_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(realpath "$1")
export KARV_BUILD=$(realpath "$2") KARV_SKIP_BUILD=1
export KARVNODES_DIR=$(mktemp -d /tmp/readme-recipes.XXXXXX)
export KARVNODES_OWNER=$$   # the nodes end with this test, however it ends
nodes=$src/platform/nodes/karvnodes
name=$("$nodes" name rr $$)
cleanup() { "$nodes" down "$name" >/dev/null 2>&1 || true; rm -rf "$KARVNODES_DIR" "/srv/karv-$name"; }
trap cleanup EXIT
bash "$src/scripts/readme-recipes.sh" "$name"
