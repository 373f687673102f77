# Independent oracle: python3-jsonschema (Debian) with the 2020-12 draft and its format checker.
# Reads [[schema, instance], ...] on stdin, prints a JSON list of booleans.
import json
import sys

from jsonschema import Draft202012Validator

cases = json.load(sys.stdin)
out = []
for schema, instance in cases:
    v = Draft202012Validator(schema, format_checker=Draft202012Validator.FORMAT_CHECKER)
    out.append(v.is_valid(instance))
print(json.dumps(out))
