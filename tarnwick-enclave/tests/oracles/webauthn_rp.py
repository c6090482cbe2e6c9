#!/usr/bin/python3
"""An independent WebAuthn relying party (python3-fido2) for the passkey tests.

Reads one JSON object on standard input:
  rp_id, origin, challenge (hex, the server's challenge both ceremonies used),
  registration: {client_data_json (text), attestation_object (hex)},
  assertion: {client_data_json (text), credential_id (hex), authenticator_data (hex), signature (hex)}
Runs fido2's server checks for registration and authentication (client-data type, origin and
challenge, rpIdHash, user presence and verification, attested credential data, and the ES256
signature over authenticator data || SHA-256(client data)). Prints one line per step and exits 0
when all pass, 1 with the reason otherwise.
"""
import json
import sys

# The API of python3-fido2 0.9, as Debian 12 ships it.
from fido2.client import ClientData
from fido2.ctap2 import AttestationObject, AuthenticatorData
from fido2.server import Fido2Server
from fido2.webauthn import PublicKeyCredentialRpEntity, UserVerificationRequirement


def main():
    request = json.load(sys.stdin)
    challenge = bytes.fromhex(request["challenge"])
    server = Fido2Server(PublicKeyCredentialRpEntity(request["rp_id"], "Hollistern test RP"),
                         verify_origin=lambda origin: origin == request["origin"])
    required = UserVerificationRequirement.REQUIRED

    registration = request["registration"]
    attestation = AttestationObject(bytes.fromhex(registration["attestation_object"]))
    if attestation.fmt != "none" or attestation.att_statement != {}:
        raise ValueError("attestation is not of format none with an empty statement")
    _, state = server.register_begin({"id": b"user", "name": "user"}, user_verification=required,
                                     challenge=challenge)
    auth_data = server.register_complete(
        state, ClientData(registration["client_data_json"].encode()), attestation)
    credential = auth_data.credential_data
    if credential.aaguid != bytes(16):
        raise ValueError("AAGUID is not zero")
    print("registered", credential.credential_id.hex(), "counter", auth_data.counter,
          "flags", "%02x" % auth_data.flags)

    assertion = request["assertion"]
    _, state = server.authenticate_begin([credential], user_verification=required, challenge=challenge)
    signed = AuthenticatorData(bytes.fromhex(assertion["authenticator_data"]))
    server.authenticate_complete(state, [credential], bytes.fromhex(assertion["credential_id"]),
                                 ClientData(assertion["client_data_json"].encode()), signed,
                                 bytes.fromhex(assertion["signature"]))
    print("asserted counter", signed.counter, "flags", "%02x" % signed.flags)


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # every refusal is a failed check
        print("refused:", type(error).__name__, error)
        sys.exit(1)
