#!/usr/bin/env python3
"""Checks stacktally-run --json reports against the schema.

usage: validate_report.py SCHEMA REPORT...

Each REPORT holds one JSON object per line. Every line must be valid UTF-8 as
bytes (strictly: no surrogate encoded in UTF-8, no overlong form), parse as
JSON and validate against SCHEMA. Prints one line per report checked and exits
1 at the first that fails, naming the file, the line and why.
"""
import json
import sys

import jsonschema


def main(argv):
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    checked = 0
    for path in argv[2:]:
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()
        for number, raw in enumerate(lines, 1):
            where = "%s:%d" % (path, number)
            try:
                text = raw.decode("utf-8", errors="strict")
            except UnicodeDecodeError as e:
                print("%s: not UTF-8: %s" % (where, e))
                return 1
            try:
                report = json.loads(text)
            except ValueError as e:
                print("%s: not JSON: %s" % (where, e))
                return 1
            errors = sorted(validator.iter_errors(report), key=lambda e: list(e.path))
            if errors:
                for e in errors[:5]:
                    print("%s: at %s: %s" % (where, "/".join(map(str, e.path)), e.message))
                return 1
            checked += 1
    if checked == 0:
        print("no report to check")
        return 1
    print("%d reports valid" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
