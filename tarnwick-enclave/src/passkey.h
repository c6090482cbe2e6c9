// The daemon as a WebAuthn authenticator: passkey keys recomputed from the set-up answers, the site,
// the username and a version (never stored, never from the pepper or master seed), the COSE key,
// authenticator data and "none" attestation encodings, and the CreatePasskey and SignChallenge
// operations the dispatcher runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hollistern/crypto/bytes.h"
#include "hollistern/crypto/ecdsa_p256.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"
#include "storage/enclave_storage.h"
#include "types/records.h"

namespace hollistern::enclave {

constexpr std::size_t kPasskeySeedSize = 32;
// Long enough that ids of distinct credentials never collide, short enough for every relying party.
constexpr std::size_t kCredentialIdSize = 16;
// The EC2 COSE_Key of a P-256 key: five entries, two 32-byte coordinates.
constexpr std::size_t kCoseKeySize = 77;
// rpIdHash, flags, signCount.
constexpr std::size_t kAssertionAuthDataSize = 32 + 1 + 4;

// Authenticator-data flags: user present and user verified, plus attested credential data.
constexpr std::uint8_t kFlagsAssertion = 0x05;
constexpr std::uint8_t kFlagsRegistration = 0x45;

inline constexpr char kKeyMismatch[] = "Passkey key mismatch: the set-up answers have changed";
inline constexpr char kCounterExhausted[] = "Passkey counter exhausted";

// Whether `rp_id` may be used for `site`: both trimmed of Unicode white space and trailing dots and
// lower-cased, the rp_id must be a dotted name (no ":", not all-digit labels) equal to the site or a
// parent domain of it at a label boundary.
bool check_rp_id_for_origin(std::string_view rp_id, std::string_view site);

// isbn, page1 and page2 in decimal, template1 with "{username}" filled in and template2 with
// "{site}" filled in, concatenated without separators. Username and site are used as given.
SecretBuffer passkey_key_material(const PassphraseData& answers, std::string_view username, std::string_view site);

// BLAKE3(key material ‖ "passkey" ‖ version), 32 bytes.
SecretBuffer derive_passkey_seed(crypto::ByteView key_material, std::uint8_t version);

struct PasskeyKeyPair {
  SecretBuffer private_key;  // the seed itself, a big-endian P-256 scalar
  crypto::P256PublicKey public_key;  // uncompressed, 65 bytes
};

// The seed read as the private key, unreduced. Fails with "Seed must be exactly 32 bytes, got {n}",
// "Invalid scalar: crypto error" when it is not below the group order, or "Generated zero scalar
// (cryptographically impossible)".
Result<PasskeyKeyPair> p256_key_from_seed(crypto::ByteView seed);

// The first 16 bytes of BLAKE3(seed ‖ rp_id ‖ username ‖ "credential_id").
Bytes derive_credential_id(crypto::ByteView seed, std::string_view rp_id, std::string_view username);

// The 77-byte COSE key of an uncompressed P-256 public key. Fails with "Invalid public key length:
// expected 65 bytes, got {n}", "Invalid public key format: expected uncompressed format (0x04
// prefix)" or "CBOR encoding failed: {}".
Result<Bytes> encode_cose_public_key(crypto::ByteView public_key);

// SHA-256(rp_id) ‖ flags ‖ counter (big-endian), followed, when both `credential_id` and `cose_key`
// are non-empty, by the zero AAGUID, the id's length, the id and the key (flags 0x45; else 0x05).
// Fails only when the digest cannot run.
Result<Bytes> build_authenticator_data(std::string_view rp_id, crypto::ByteView credential_id,
                                       crypto::ByteView cose_key, std::uint32_t counter);

// The CBOR map {"authData": bytes, "fmt": "none", "attStmt": {}} in that order. Fails with "CBOR
// encoding failed: {}".
Result<Bytes> build_attestation_object(crypto::ByteView authenticator_data);

// The DER ECDSA P-256 signature (RFC 6979 nonce, s not normalised) of SHA-256(authenticator data ‖
// challenge). Fails with "Invalid private key: signature error" for a key that is no valid scalar.
Result<Bytes> ecdsa_p256_sign(crypto::ByteView private_key, crypto::ByteView authenticator_data,
                              crypto::ByteView challenge);

// What a registration names. The views must outlive the call.
struct PasskeyRequest {
  std::string_view site;
  std::string_view rp_id;
  std::string_view username;
  crypto::ByteView user_handle;
  std::uint8_t version = 0;
};

// What a registration hands the relying party.
struct CreatedPasskey {
  Bytes credential_id;
  Bytes public_key;  // the COSE key
  Bytes attestation_object;
  Bytes authenticator_data;
};

// What an assertion hands the relying party; `counter` is the signature counter it carries.
struct PasskeyAssertion {
  Bytes signature;
  Bytes authenticator_data;
  std::uint32_t counter = 0;
};

// Registration: checks the rp_id, derives the key and credential id, encodes the replies, then
// stores the record (counter 0). The error's text is the reply's message. A failure stores nothing.
// Takes the session's and the store's locks in turn through the operations it calls.
Result<CreatedPasskey> create_passkey(EnclaveStorage& storage, const PasskeyRequest& request);

// Assertion for the stored credential `credential_id`, which must belong to `rp_id`: recomputes its
// key, refuses it when it no longer matches the registered public key (the answers changed), signs
// fresh authenticator data ‖ `challenge` with the stored counter plus one (refused at 2^32-1) and
// saves that counter before it returns.
Result<PasskeyAssertion> sign_challenge(EnclaveStorage& storage, crypto::ByteView credential_id,
                                        crypto::ByteView challenge, std::string_view rp_id);

}  // namespace hollistern::enclave
