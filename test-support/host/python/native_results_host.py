#!/usr/bin/python3
"""The test extension's results host: a native-messaging host that the browser starts for each
report. A report is appended as one JSON line to results.jsonl beside this file (where the test
copied it) and answered {"ok": true}. A report with "input" asks for the step's request instead: the
host waits for inputs/{step}.json beside this file, written by the test, and answers its content."""
import json
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
INPUT_WAIT_SECONDS = 240


def read_message():
    header = sys.stdin.buffer.read(4)
    if len(header) < 4:
        return None
    (length,) = struct.unpack("=I", header)
    return json.loads(sys.stdin.buffer.read(length))


def write_message(value):
    body = json.dumps(value).encode()
    sys.stdout.buffer.write(struct.pack("=I", len(body)) + body)
    sys.stdout.buffer.flush()


def wait_for_input(step):
    path = os.path.join(HERE, "inputs", step + ".json")
    deadline = time.monotonic() + INPUT_WAIT_SECONDS
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            return None
        time.sleep(0.05)
    with open(path) as f:
        return json.load(f)


def main():
    message = read_message()
    if message is None:
        return
    if message.get("input"):
        write_message(wait_for_input(message["step"]))
        return
    line = (json.dumps(message) + "\n").encode()
    fd = os.open(os.path.join(HERE, "results.jsonl"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)
    write_message({"ok": True})


if __name__ == "__main__":
    main()
