#!/usr/bin/env bash
# The installed tree and the Debian package: an install copied elsewhere
# still judges its own program, and its documentation's links hold; the
# package holds the tools, stripped, with their manual pages and the faulty
# OpenGL that shows a failure, and apt can install it with the dependencies
# it names. Arguments: the build tree.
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
grep -q "/tri-param/libtri_fault.so$" "$tmp/contents.txt"
# Small whatever the build tree's type: stripped (its debug information made
# it 21 MB).
size=$(stat -c %s "$deb")
echo "package: $size bytes, Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB"
[ "$size" -le 5000000 ] || { echo "the package is $size bytes, over 5 MB"; exit 1; }

# The package's files where apt would put them, under $root: in /tmp, since
# the dynamic linker splits LD_PRELOAD at blanks, which TMPDIR may hold.
root=$(mktemp -d /tmp/tri-package-XXXXXX)
trap 'rm -rf "$tmp" "$root"' EXIT
dpkg-deb -x "$deb" "$root"
elves=0
while IFS= read -r -d '' f; do
  readelf -h "$f" >/dev/null 2>&1 || continue
  elves=$((elves + 1))
  debug=$(readelf -W -S "$f" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p' | grep -E '^\.z?debug' || true)
  [ -z "$debug" ] || { echo "${f#"$root"} keeps its debug information:" $debug; exit 1; }
done < <(find "$root" -type f -print0)
[ "$elves" -ge 5 ] || { echo "only $elves ELF files in the package"; exit 1; }

# Each manual page is where `man NAME` finds it, and formats with no warning.
for page in tri-param tri-param-check tri-param-matrix; do
  found=$(MANPATH=$root/usr/share/man man -w "$page")
  [ "$found" = "$root/usr/share/man/man1/$page.1.gz" ] || { echo "man -w $page: $found"; exit 1; }
  warned=$(MANWIDTH=80 man --warnings -l "$found" 2>&1 >/dev/null)
  [ -z "$warned" ] || { echo "man --warnings -l $found:"; echo "$warned"; exit 1; }
done

# A package user sees a failure and its pictures, as the README shows: the
# package's faulty OpenGL preloaded, by its path.
mkdir "$tmp/demo"
st=0
"$root/usr/bin/tri-param-check" --json --png "$tmp/demo/fault.png" \
  --env LD_PRELOAD="$root/usr/lib/tri-param/libtri_fault.so" --env TRI_FAULT=ignore-second-param \
  >"$tmp/demo.json" || st=$?
[ "$st" -eq 1 ] || { echo "the fault demo exited with $st, not 1"; cat "$tmp/demo.json"; exit 1; }
/usr/bin/python3 - "$tmp/demo.json" "$root/usr/bin/tri-param" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
assert (j["verdict"], j["cause_id"]) == ("fail", "param-change-missed"), (j["verdict"], j["cause_id"])
assert j["program"] == sys.argv[2], ("judged", j["program"], "not", sys.argv[2])
PY
for png in fault fault-expected fault-wrong; do
  file -b "$tmp/demo/$png.png" | grep -q '^PNG image data, 250 x 250,' ||
    { echo "$png.png: $(file -b "$tmp/demo/$png.png")"; exit 1; }
done
# apt resolves what the package depends on (a simulation: nothing is installed).
apt-get install -s "$deb" >"$tmp/apt.txt" 2>&1 || { cat "$tmp/apt.txt"; exit 1; }
grep -q '^Inst tri-param ' "$tmp/apt.txt" || { cat "$tmp/apt.txt"; exit 1; }
echo "installed tree, copied tree and package (stripped, its manual pages, its fault demo): ok"
