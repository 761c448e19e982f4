#!/usr/bin/env python3
"""The manual pages of a build tree as man reads them: each formats with no
warning, names every option its tool's --help lists, and names no file of
the build tree; the judge's lists every cause the judge's docs give, and no
cause id the judge does not have.

Arguments: the build tree, the source tree."""
import gzip
import os
import re
import subprocess
import sys

build, source = sys.argv[1], sys.argv[2]
pages = os.path.join(build, "docs", "man")
tools = {
    "tri-param-check": [os.path.join(build, "tools", "tri-param-check")],
    "tri-param-matrix": [os.path.join(build, "tools", "tri-param-matrix")],
}
# The matrix's merge and compare have a --help of their own, and their
# sections in the page.
subcommands = {"tri-param-matrix": [["merge"], ["compare"]]}
failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what)


def read_page(name):
    """The page's text as man formats it at 80 columns, and what it warned."""
    path = os.path.join(pages, name + ".1.gz")
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    env.pop("MANPAGER", None)
    env.pop("PAGER", None)
    r = subprocess.run(["man", "--warnings", "-l", path], env=env, capture_output=True, text=True)
    if r.returncode != 0 or r.stderr:
        fail(f"man --warnings -l {path}: exit status {r.returncode}, warned:\n{r.stderr}")
    return r.stdout


def options_of(command):
    """The option names a --help lists under "Options:": -h, --help, -j, ..."""
    out = subprocess.run(command + ["--help"], capture_output=True, text=True, check=True).stdout
    names, inside = [], False
    for line in out.splitlines():
        if re.match(r"^\S.*:$", line):
            inside = line == "Options:"
            continue
        m = re.match(r"^  (-[^ ]+)", line)
        if inside and m:
            names += m.group(1).split(",")
    return names


def names(text, word):
    return re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text) is not None


texts = {}
for name in ["tri-param"] + list(tools):
    text = read_page(name)
    texts[name] = text
    head = text.splitlines()[0] if text else ""
    if not head.startswith(name.upper() + "(1)"):
        fail(f"{name}.1.gz: its head is {head!r}, not {name.upper()}(1)")
    for d in (os.path.realpath(build), os.path.abspath(build)):
        if d in text:
            fail(f"{name}.1.gz names the build tree {d}")
    with gzip.open(os.path.join(pages, name + ".1.gz"), "rt") as f:
        if ".TH " + name.upper() + ' "1"' not in f.read() and name != "tri-param":
            fail(f"{name}.1.gz: no .TH line for section 1")

for name, command in tools.items():
    for cmd in [command] + [command + s for s in subcommands.get(name, [])]:
        listed = options_of(cmd)
        if len(listed) < 3:
            fail(f"{' '.join(cmd)} --help lists only {listed}")
        missing = [o for o in listed if not names(texts[name], o)]
        if missing:
            fail(f"{name}'s page lacks {missing}, which {' '.join(cmd[1:] + ['--help'])} lists")
        print(f"{name}: {' '.join(cmd[1:] + ['--help'])}'s {len(listed)} option names all named")

# The causes: the ids of judge.md's two tables, and those the judge has.
with open(os.path.join(source, "lib/trix/include/trix/outcome.hpp")) as f:
    known = set(re.findall(r'inline constexpr const char \*\w+ = "([a-z-]+)";', f.read()))
documented = set()
with open(os.path.join(source, "docs/judge.md")) as f:
    section = ""
    for line in f:
        if line.startswith("## "):
            section = line
        elif section.startswith(("## The causes", "## Exit status 2")) and line.startswith("| `"):
            documented.update(re.findall(r"`([a-z-]+)`", line.split("|")[1]))
# The page's own list: the tag after each .TP of its CAUSES section.
with gzip.open(os.path.join(pages, "tri-param-check.1.gz"), "rt") as f:
    roff = f.read().replace("\\-", "-")
causes = roff.split('\n.SH CAUSES\n', 1)[-1].split("\n.SH ", 1)[0]
listed = set()
for tag in re.findall(r"^\.TP\n\.BR? (.*)$", causes, re.M):
    listed.update(w for w in re.findall(r"[a-z][a-z-]*", tag))
if len(documented) < 20 or len(known) < 20:
    fail(f"read {len(documented)} documented and {len(known)} known cause ids: too few to be all")
if documented - listed:
    fail(f"the judge's page lacks the causes {sorted(documented - listed)} that docs/judge.md gives")
if listed - known:
    fail(f"the judge's page lists {sorted(listed - known)}, which the judge has no such id for")
print(f"tri-param-check: {len(listed)} causes listed; docs/judge.md gives {len(documented)}")

if failures:
    sys.exit(1)
print("manual pages: ok")
