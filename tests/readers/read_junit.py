#!/usr/bin/python3
"""Reads a JUnit XML file with junitparser and prints what it read as JSON."""
import json
import sys

from junitparser import JUnitXml, TestSuite

xml = JUnitXml.fromfile(sys.argv[1])
suites = [xml] if isinstance(xml, TestSuite) else list(xml)
read = []
for suite in suites:
    cases = []
    for case in suite:
        results = [
            {
                "kind": type(r).__name__.lower(),
                "message": r.message,
                "type": r.type,
                "text": r.text,
            }
            for r in case.result
        ]
        cases.append(
            {
                "name": case.name,
                "classname": case.classname,
                "time": case.time,
                "results": results,
                "system_out": case.system_out,
            }
        )
    read.append(
        {
            "name": suite.name,
            "tests": suite.tests,
            "failures": suite.failures,
            "errors": suite.errors,
            "skipped": suite.skipped,
            "properties": [{"name": p.name, "value": p.value} for p in suite.properties()],
            "cases": cases,
        }
    )
json.dump(read, sys.stdout, ensure_ascii=False)
