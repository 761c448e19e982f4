#!/usr/bin/python3
"""Reads a test's output (the file named, or standard input) as piglit's
Python framework does: every line that starts with "PIGLIT: " is JSON.
Prints the objects read, as a JSON list."""
import json
import sys

text = open(sys.argv[1], encoding="utf-8").read() if len(sys.argv) > 1 else sys.stdin.read()
objects = []
for line in text.split("\n"):
    if line.startswith("PIGLIT: "):
        objects.append(json.loads(line[len("PIGLIT: "):]))
json.dump(objects, sys.stdout, ensure_ascii=False)
