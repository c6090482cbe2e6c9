#!/usr/bin/env python3
"""Checks the HMAC chain of a daemon audit log, independently of the daemon's code.

    verify_audit_log.py LOG KEY_HEX

Every non-blank line must be a compact JSON record with the members ts, event, prev, hmac in that
order; prev must equal the previous record's hmac (64 zeros for the first); hmac must equal
HMAC-SHA-256(key, prev + "|" + the record without its hmac member). Prints the number of records
and exits 0, or names the first bad line on standard error and exits 1.
"""
import hashlib
import hmac
import json
import sys


def main() -> int:
    path, key = sys.argv[1], bytes.fromhex(sys.argv[2])
    prev = "0" * 64
    count = 0
    with open(path, "rb") as log:
        for number, raw in enumerate(log, start=1):
            line = raw.decode("utf-8").rstrip("\n")
            if not line.strip():
                continue
            record = json.loads(line)
            if list(record) != ["ts", "event", "prev", "hmac"] or list(record["event"])[0] != "type":
                print(f"line {number}: members out of order", file=sys.stderr)
                return 1
            body = line[: line.rindex(',"hmac":"')] + "}"
            if json.dumps(json.loads(body), separators=(",", ":"), ensure_ascii=False) != body:
                print(f"line {number}: record is not compact JSON", file=sys.stderr)
                return 1
            if record["prev"] != prev:
                print(f"line {number}: prev does not continue the chain", file=sys.stderr)
                return 1
            mac = hmac.new(key, (prev + "|" + body).encode("utf-8"), hashlib.sha256).hexdigest()
            if mac != record["hmac"]:
                print(f"line {number}: hmac does not verify", file=sys.stderr)
                return 1
            prev = mac
            count += 1
    print(count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
