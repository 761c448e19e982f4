#!/usr/bin/env bash
# Runs docs/examples/NAME.sh as its README says, in a fresh folder, with a
# build's tools on PATH and its fault libraries, and checks that its output
# matches each extended regular expression given.
# Usage: examples_test.sh BUILD_DIR NAME REGEX...
set -u
build=$1 name=$2
shift 2
src=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/tri-example.XXXXXX")
trap 'rm -rf "$dir"' EXIT
out=$(cd "$dir" && PATH="$build/tools:$PATH" TRI_FAULT_LIBS="$build/tests" \
  bash "$src/docs/examples/$name.sh" 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] || { echo "FAILED: $name.sh ended with exit status $status" >&2; exit 1; }
for want in "$@"; do
  grep -Eq -- "$want" <<<"$out" || { echo "FAILED: $name.sh printed nothing matching: $want" >&2; exit 1; }
done
