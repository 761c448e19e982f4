#!/usr/bin/python3
"""Reads a piglit test list (LIST.xml.gz) as piglit's runner does: gzip, then
XML, each test's command a Python list literal. Prints the tests as JSON:
{"count": N, "name": NAME, "tests": [{"name", "type", "command", "options"}]}."""
import ast
import gzip
import json
import sys
import xml.etree.ElementTree as ET

with gzip.open(sys.argv[1]) as f:
    root = ET.parse(f).getroot()
assert root.tag == "PiglitTestList", root.tag
tests = []
for test in root.findall("Test"):
    options = {o.get("name"): o.get("value") for o in test.findall("option")}
    command = ast.literal_eval(options.pop("command"))
    assert isinstance(command, list) and all(isinstance(a, str) for a in command), command
    tests.append(
        {"name": test.get("name"), "type": test.get("type"), "command": command, "options": options}
    )
json.dump({"count": int(root.get("count")), "name": root.get("name"), "tests": tests}, sys.stdout)
