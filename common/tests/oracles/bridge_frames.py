#!/usr/bin/python3
"""Outside oracle for the browser bridge's sealed frames, built on python3-cryptography alone.

Reads one JSON object per line on standard input and writes one line per object:
  {"op": "seal", "key": hex, "nonce": hex, "plaintext": hex} -> the frame text
  {"op": "open", "key": hex, "frame": text}                 -> the plaintext as hex, or "ERROR <reason>"
A frame is "ENC:" followed by padded standard Base64 of nonce || ChaCha20-Poly1305(ciphertext || tag)
with empty associated data.
"""
import base64
import binascii
import json
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

PREFIX = "ENC:"
NONCE_SIZE = 12


def seal(key: bytes, nonce: bytes, plaintext: bytes) -> str:
    sealed = ChaCha20Poly1305(key).encrypt(nonce, plaintext, None)
    return PREFIX + base64.b64encode(nonce + sealed).decode("ascii")


def open_frame(key: bytes, frame: str) -> str:
    if not frame.startswith(PREFIX):
        return "ERROR not encrypted"
    try:
        raw = base64.b64decode(frame[len(PREFIX):], validate=True)
    except binascii.Error:
        return "ERROR base64"
    if len(raw) < NONCE_SIZE:
        return "ERROR too short"
    try:
        return ChaCha20Poly1305(key).decrypt(raw[:NONCE_SIZE], raw[NONCE_SIZE:], None).hex()
    except (InvalidTag, ValueError):
        return "ERROR decryption"


def main() -> None:
    for line in sys.stdin:
        case = json.loads(line)
        key = bytes.fromhex(case["key"])
        if case["op"] == "seal":
            print(seal(key, bytes.fromhex(case["nonce"]), bytes.fromhex(case["plaintext"])))
        else:
            print(open_frame(key, case["frame"]))


if __name__ == "__main__":
    main()
