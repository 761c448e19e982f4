#!/usr/bin/env bash
# The installed tree and the Debian package: an install copied elsewhere
# still judges its own program, and its documentation's links hold; the
# package holds the tools, and apt can install it with the dependencies it
# names. Arguments: the build tree.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/installed" >/dev/null
cp -a "$tmp/installed" "$tmp/copied"
rm -rf "$tmp/installed"
"$tmp/copied/bin/tri-param-check" --version
# The README's links hold in the installed documentation.
/usr/bin/python3 "$(dirname "$0")/doc_links.py" "$tmp/copied/share/doc/tri-param"
"$tmp/copied/bin/tri-param-check" --json >"$tmp/run.json" || true
/usr/bin/python3 - "$tmp/run.json" "$tmp/copied/bin/tri-param" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
assert j["verdict"] == "pass", (j["verdict"], j["runs"][0]["cause"])
assert j["program"] == sys.argv[2], ("judged", j["program"], "not", sys.argv[2])
PY

# The replay's fix is found in the copied tree, not the build tree.
"$tmp/copied/bin/tri-param-check" --json --trace "$tmp/traces" --trace-all >"$tmp/traced.json" || true
/usr/bin/python3 - "$tmp/traced.json" "$tmp/copied" <<'PY'
import json, sys
t = json.load(open(sys.argv[1]))["runs"][0]["trace"]
assert t["conclusion_id"] == "agrees", t
assert t["replay"]["ran"], t["replay"]
PY
grep -q "LD_PRELOAD=$tmp/copied/lib.*/tri-param/libtri_replay_fix.so" \
  <("$tmp/copied/bin/tri-param-check" --trace "$tmp/traces" --trace-all)

(cd "$build" && cpack -G DEB -B "$tmp/deb" >/dev/null 2>&1)
deb=$(ls "$tmp"/deb/*.deb)
dpkg-deb -c "$deb" >"$tmp/contents.txt"
grep -q "/usr/bin/tri-param-check$" "$tmp/contents.txt"
grep -q "/tri-param/libtri_replay_fix.so$" "$tmp/contents.txt"
# apt resolves what the package depends on (a simulation: nothing is installed).
apt-get install -s "$deb" >"$tmp/apt.txt" 2>&1 || { cat "$tmp/apt.txt"; exit 1; }
grep -q '^Inst tri-param ' "$tmp/apt.txt" || { cat "$tmp/apt.txt"; exit 1; }
echo "installed tree, copied tree and package: ok"
