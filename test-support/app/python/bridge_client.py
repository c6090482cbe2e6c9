#!/usr/bin/env python3
"""An independent client of the browser bridge, for tests: RFC 6455 over the Unix socket written
from the standard library, ChaCha20-Poly1305 frames from python3-cryptography, the session key
from b3sum. It shares no code with the C++ ends, so the two can only agree through the wire.

Reads one JSON script on standard input:
  {"socket": path, "token": text for the auth message (or null: send nothing),
   "key_token": hex token the frame key is derived from (default: "token"),
   "uid": drop to this uid and its gid before connecting (optional),
   "steps": [...]}
Steps: {"op": "text", "data": s, "seal": bool} | {"op": "binary", "data": s}
       | {"op": "tampered", "data": s} (sealed, then one character after "ENC:" changed)
       | {"op": "foreign", "data": s} (sealed under a key of no token)
       | {"op": "recv", "timeout": seconds} | {"op": "close"}
Writes one JSON line per "recv": {"event": "text", "text": raw, "opened": plaintext or null,
"elapsed": seconds since the handshake} | {"event": "binary"} | {"event": "closed", "elapsed"}
| {"event": "timeout"}; and {"event": "refused"} when the connection or handshake fails.
"""
import base64
import json
import os
import select
import socket
import struct
import subprocess
import sys
import time

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

CONTEXT = "Rtfunqcsvq-OXU-lfdrmto-whs-x8"


def session_key(token_hex):
    out = subprocess.run(["b3sum", "--derive-key", CONTEXT, "--raw", "--length", "32"],
                         input=bytes.fromhex(token_hex), capture_output=True, check=True)
    return out.stdout


def seal(key, text):
    nonce = os.urandom(12)
    return "ENC:" + base64.b64encode(nonce + ChaCha20Poly1305(key).encrypt(nonce, text.encode(), None)).decode()


def open_frame(key, text):
    if not text.startswith("ENC:"):
        return None
    raw = base64.b64decode(text[4:], validate=True)
    return ChaCha20Poly1305(key).decrypt(raw[:12], raw[12:], None).decode()


class Connection:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.pending = b""

    def handshake(self):
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("handshake: connection closed")
            self.pending += chunk
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError("handshake refused")

    def send(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        header = bytes([0x80 | opcode])
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def _read(self, n, deadline):
        while len(self.pending) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise TimeoutError
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def receive(self, timeout):
        """(opcode, payload) of the next whole message; control frames other than close skipped."""
        deadline = time.monotonic() + timeout
        message, first_opcode = b"", None
        while True:
            b0, b1 = self._read(2, deadline)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2, deadline))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8, deadline))[0]
            payload = self._read(n, deadline)
            if opcode == 0x8:
                return opcode, payload
            if opcode in (0x9, 0xA):
                continue
            if first_opcode is None:
                first_opcode = opcode
            message += payload
            if b0 & 0x80:
                return first_opcode, message


def main():
    script = json.load(sys.stdin)
    key = session_key(script.get("key_token") or script["token"] or "00" * 32)
    if "uid" in script:
        os.setgroups([])
        os.setgid(script["uid"])
        os.setuid(script["uid"])
    out = sys.stdout
    try:
        conn = Connection(script["socket"])
        conn.handshake()
    except (OSError, ConnectionError):
        print(json.dumps({"event": "refused"}), flush=True)
        return
    start = time.monotonic()
    if script["token"] is not None:
        conn.send(0x1, json.dumps({"type": "auth", "token": script["token"]}).encode())
    for step in script["steps"]:
        op = step["op"]
        try:
            if op == "text":
                data = seal(key, step["data"]) if step.get("seal", True) else step["data"]
                conn.send(0x1, data.encode())
            elif op == "binary":
                conn.send(0x2, step["data"].encode())
            elif op == "tampered":
                frame = seal(key, step["data"])
                i = 4 + len(frame[4:]) // 2
                frame = frame[:i] + ("A" if frame[i] != "A" else "B") + frame[i + 1:]
                conn.send(0x1, frame.encode())
            elif op == "foreign":
                conn.send(0x1, seal(os.urandom(32), step["data"]).encode())
            elif op == "close":
                conn.send(0x8, struct.pack(">H", 1000))
            elif op == "recv":
                try:
                    opcode, payload = conn.receive(step.get("timeout", 10))
                    elapsed = time.monotonic() - start
                    if opcode == 0x1:
                        text = payload.decode()
                        print(json.dumps({"event": "text", "text": text, "opened": open_frame(key, text),
                                          "elapsed": elapsed}), file=out, flush=True)
                    elif opcode == 0x8:
                        print(json.dumps({"event": "closed", "elapsed": elapsed}), file=out, flush=True)
                    else:
                        print(json.dumps({"event": "binary"}), file=out, flush=True)
                except TimeoutError:
                    print(json.dumps({"event": "timeout"}), file=out, flush=True)
                except (EOFError, ConnectionError, OSError):
                    print(json.dumps({"event": "closed", "elapsed": time.monotonic() - start}), file=out, flush=True)
        except (BrokenPipeError, ConnectionError, OSError):
            pass  # a send to a closed connection: the next "recv" reports the close


if __name__ == "__main__":
    main()
