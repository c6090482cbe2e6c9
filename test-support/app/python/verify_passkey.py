#!/usr/bin/python3
"""Checks one portal passkey exchange with python3-fido2, apart from the C++ side's libcbor and
OpenSSL calls: the COSE key parses as an ES256 key, the authenticator data names the relying party
with flags 0x05, and the signature verifies over the authenticator data followed by the challenge.

usage: verify_passkey.py RP_ID COSE_KEY_HEX AUTHENTICATOR_DATA_HEX CHALLENGE_HEX SIGNATURE_HEX
Prints "verified" and exits 0, or prints the reason and exits 1.
"""
import hashlib
import sys

from fido2 import cbor
from fido2.cose import ES256, CoseKey


def main(argv):
    rp_id, cose_hex, data_hex, challenge_hex, signature_hex = argv[1:6]
    key = CoseKey.parse(cbor.decode(bytes.fromhex(cose_hex)))
    if not isinstance(key, ES256):
        print(f"not an ES256 key: {type(key).__name__}")
        return 1
    data = bytes.fromhex(data_hex)
    if len(data) != 37 or data[:32] != hashlib.sha256(rp_id.encode()).digest() or data[32] != 0x05:
        print("authenticator data does not name the relying party with flags 0x05")
        return 1
    try:
        key.verify(data + bytes.fromhex(challenge_hex), bytes.fromhex(signature_hex))
    except Exception as error:  # the library raises InvalidSignature
        print(f"signature does not verify: {error!r}")
        return 1
    print("verified")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
