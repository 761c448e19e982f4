#!/usr/bin/env bash
# The installed tree and the Debian package: an install copied elsewhere
# still judges its own program; the package holds the tools, and apt can
# install it with the dependencies it names. Arguments: the build tree.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/installed" >/dev/null
cp -a "$tmp/installed" "$tmp/copied"
rm -rf "$tmp/installed"
"$tmp/copied/bin/tri-param-check" --version
"$tmp/copied/bin/tri-param-check" --json >"$tmp/run.json" || true
/usr/bin/python3 - "$tmp/run.json" "$tmp/copied/bin/tri-param" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
assert j["verdict"] == "pass", (j["verdict"], j["runs"][0]["cause"])
assert j["program"] == sys.argv[2], ("judged", j["program"], "not", sys.argv[2])
PY

(cd "$build" && cpack -G DEB -B "$tmp/deb" >/dev/null 2>&1)
deb=$(ls "$tmp"/deb/*.deb)
dpkg-deb -c "$deb" >"$tmp/contents.txt"
grep -q "/usr/bin/tri-param-check$" "$tmp/contents.txt"
# apt resolves what the package depends on (a simulation: nothing is installed).
apt-get install -s "$deb" >"$tmp/apt.txt" 2>&1 || { cat "$tmp/apt.txt"; exit 1; }
grep -q '^Inst tri-param ' "$tmp/apt.txt" || { cat "$tmp/apt.txt"; exit 1; }
echo "installed tree, copied tree and package: ok"
