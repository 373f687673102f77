# Independent oracle: python3-jsonschema (Debian) with the 2020-12 draft and its format checker.
# Reads [[schema, instance], ...] on stdin, prints a JSON list of booleans.
import json
import sys

from jsonschema import Draft202012Validator
import jsonschema._validators


# The Debian version sorts the left-over items for its error message, which fails for items of
# mixed types; only the message needs them, so they are kept unsorted.
def extras_msg(extras):
    return ", ".join(repr(extra) for extra in extras), "was" if len(extras) == 1 else "were"


jsonschema._validators.extras_msg = extras_msg

cases = json.load(sys.stdin)
out = []
for schema, instance in cases:
    v = Draft202012Validator(schema, format_checker=Draft202012Validator.FORMAT_CHECKER)
    out.append(v.is_valid(instance))
print(json.dumps(out))
