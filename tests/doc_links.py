#!/usr/bin/env python3
"""Every link between the README and the pages of docs/ resolves: the file
exists and, for a #fragment into a page, the page has that heading (named as
GitHub names its anchors). Usage: doc_links.py ROOT (a checkout, or an
installed share/doc/tri-param)."""
import os
import re
import sys

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^\s*```")


def prose(path):
    """The lines outside fenced code blocks."""
    inside = False
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if FENCE.match(line):
                inside = not inside
            elif not inside:
                yield n, line


def anchor(heading):
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    found = set()
    for _, line in prose(path):
        m = re.match(r"#{1,6} (.*)", line)
        if m:
            found.add(anchor(m.group(1)))
    return found


def main(root):
    pages = [os.path.join(root, "README.md")]
    for d, _, files in os.walk(os.path.join(root, "docs")):
        pages += [os.path.join(d, f) for f in sorted(files) if f.endswith(".md")]
    bad = 0
    for page in pages:
        for n, line in prose(page):
            for target in LINK.findall(line):
                if re.match(r"[a-z]+:", target):
                    continue  # a URL: not ours to check
                file, _, frag = target.partition("#")
                dest = os.path.normpath(os.path.join(os.path.dirname(page), file)) if file else page
                where = f"{os.path.relpath(page, root)}:{n}: {target}"
                if not os.path.exists(dest):
                    print(f"{where}: no such file", file=sys.stderr)
                    bad += 1
                elif frag and dest.endswith(".md") and frag not in anchors(dest):
                    print(f"{where}: no heading with that anchor", file=sys.stderr)
                    bad += 1
    print(f"{len(pages)} pages, {'no' if not bad else bad} broken links")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
