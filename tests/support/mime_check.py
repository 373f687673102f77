#!/usr/bin/python3
"""Independent reading of a built message with Python's email package.

Reads the message bytes from standard input and prints one JSON object: "headers" (name and
decoded value, in order), "parts" (every entity in walk order: content type, parameters, file
name, transfer encoding, decoded payload in base64 for leaves), "defects" (texts of parse
defects found anywhere).
"""
import base64
import email
import email.policy
import json
import sys


def main():
    raw = sys.stdin.buffer.read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    out = {"headers": [[k, str(v)] for k, v in msg.items()], "parts": [], "defects": []}
    for part in msg.walk():
        out["defects"] += [type(d).__name__ for d in part.defects]
        entry = {
            "type": part.get_content_type(),
            "params": {k: v for k, v in part.get_params()[1:]} if part.get_params() else {},
            "filename": part.get_filename(),
            "cte": part.get("Content-Transfer-Encoding", ""),
            "multipart": part.is_multipart(),
        }
        if not part.is_multipart():
            entry["payload"] = base64.b64encode(part.get_payload(decode=True) or b"").decode()
        out["parts"].append(entry)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
