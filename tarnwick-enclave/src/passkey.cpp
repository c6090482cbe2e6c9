// Passkey keys and the WebAuthn encodings built on them, and the CreatePasskey and SignChallenge
// operations. The private key lives only for the length of one operation, in locked memory.
#include "passkey.h"

#include <cbor.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "hollistern/codec.h"
#include "hollistern/crypto/blake3.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/log.h"
#include "hollistern/text.h"
#include "storage/passkey_store.h"

namespace hollistern::enclave {
namespace {

constexpr Logger kLog("[Enclave] ");

// Replaced in template1 only, while kSitePlaceholder is replaced in template2 only, so a "{site}"
// inside template1 stays as literal text in the key material. Neither placeholder may become
// empty: the search loops advance by the pattern's length and would find the same position
// forever.
constexpr std::string_view kUsernamePlaceholder = "{username}";
constexpr std::string_view kSitePlaceholder = "{site}";
// Domain separation of the two BLAKE3 inputs built from the same seed material.
constexpr std::string_view kSeedLabel = "passkey";
constexpr std::string_view kCredentialIdLabel = "credential_id";

// The order n of the P-256 group, big-endian; a scalar must lie in [1, n-1].
constexpr std::array<std::uint8_t, crypto::kP256PrivateKeySize> kP256Order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// COSE_Key labels and values (RFC 9052, RFC 9053) of an EC2 P-256 ES256 key.
constexpr std::uint8_t kCoseKty = 1;
constexpr std::uint8_t kCoseAlg = 3;
constexpr std::uint8_t kCoseKtyEc2 = 2;
constexpr std::uint8_t kCoseCrvP256 = 1;
// CBOR negative integers are stored as -1 - n; these are the n of -1, -2, -3 and -7.
constexpr std::uint8_t kCoseCrvLabel = 0;  // -1
constexpr std::uint8_t kCoseXLabel = 1;  // -2
constexpr std::uint8_t kCoseYLabel = 2;  // -3
constexpr std::uint8_t kCoseAlgEs256 = 6;  // -7
// The number of entries encode_cose_public_key adds. libcbor refuses an addition beyond the
// capacity of a definite map, so a further entry needs this raised as well.
constexpr std::size_t kCoseKeyEntries = 5;

constexpr std::size_t kAaguidSize = 16;

inline constexpr char kCborFailed[] = "CBOR encoding failed";

// ---- Relying-party check ---------------------------------------------------------------------

// Trimmed of Unicode white space, then of every trailing ".", then lower-cased.
std::string normalise_host(std::string_view text) {
  // White space goes first so that a dot in front of it becomes the last character: " Example.COM.
  // " gives "example.com". Text made of dots alone ends up empty, which check_rp_id_for_origin
  // rejects for the RP ID.
  std::string_view host = text::trim_white_space(text);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return text::to_lower_unicode(host);
}

// Every label non-empty and made of ASCII digits alone, as in 127.0.0.1.
bool is_numeric_address(std::string_view host) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// ---- Keys ------------------------------------------------------------------------------------

enum class ScalarRange { Zero, Valid, TooLarge };

// Where a big-endian scalar of exactly 32 bytes lies, without branching on its bytes.
ScalarRange scalar_range(crypto::ByteView scalar) {
  // Subtracts the order from the scalar byte by byte, starting at the least significant end, and
  // keeps only the final borrow. The scalar must be 32 bytes long, since its index also reads
  // kP256Order; both callers check the length first.
  unsigned borrow = 0;
  unsigned any = 0;
  for (std::size_t i = scalar.size(); i-- > 0;) {
    // A negative result wraps around as unsigned and sets bit 8, which the next line takes as the
    // borrow: 0x50 - 0x51 gives 0xFFFFFFFF, borrow 1. For n-1 that borrow passes through all the
    // equal bytes above and survives, so the scalar is Valid; for n itself each difference is 0
    // and no borrow remains, so it is TooLarge.
    const unsigned difference = static_cast<unsigned>(scalar[i]) - kP256Order[i] - borrow;
    borrow = (difference >> 8) & 1U;
    any |= scalar[i];
  }
  if (borrow == 0) return ScalarRange::TooLarge;  // no borrow out: scalar >= n
  return any == 0 ? ScalarRange::Zero : ScalarRange::Valid;
}

// The length of `text` once append_replacing has filled it in.
std::size_t replaced_size(std::string_view text, std::string_view pattern, std::string_view with) {
  // Must find the same matches as append_replacing, because the reservation in
  // passkey_key_material relies on this sum. "x{username}y" has 12 characters; with "bob" the
  // result is 12 - 10 + 3 = 5. Subtracting before adding cannot underflow, since the matches do
  // not overlap and are part of the text.
  std::size_t size = text.size();
  for (std::size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, at + pattern.size())) {
    size = size - pattern.size() + with.size();
  }
  return size;
}

// Appends `text` with every occurrence of `pattern` replaced by `with`, left to right, without
// looking again at what was put in.
void append_replacing(SecretString& out, std::string_view text, std::string_view pattern, std::string_view with) {
  // `from` marks the end of the last match in the source text. For "a{site}b" the match at 1
  // appends "a" and the replacement, `from` becomes 7, and the tail "b" follows after the loop.
  // Searching the source rather than the output means a username that itself contains "{username}"
  // is inserted as it is and not expanded.
  std::size_t from = 0;
  for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, from)) {
    out.append(text.substr(from, at - from));
    out.append(with);
    from = at + pattern.size();
  }
  out.append(text.substr(from));
}

// Adds up the sizes first and allocates once, so the secret bytes are not copied between growing
// buffers. The parts are joined without separators or lengths, and their order is part of each
// derived value: changing it changes the seeds or credential ids of existing passkeys.
SecretBuffer secret_concat(std::initializer_list<crypto::ByteView> parts) {
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  SecretBuffer out(size);
  std::size_t at = 0;
  for (auto part : parts) {
    std::copy(part.begin(), part.end(), out.data() + at);
    at += part.size();
  }
  return out;
}

// The seed is kept beside the pair because registration also hashes it into the credential id;
// signing uses only the pair.
struct DerivedKeys {
  SecretBuffer seed;
  PasskeyKeyPair pair;
};

// The seed and key pair of one credential: the steps registration and signing share.
Result<DerivedKeys> derive_keys(const PassphraseData& answers, std::string_view username, std::string_view site,
                                std::uint8_t version) {
  // The result depends on nothing but the four arguments, so signing gets the registered key back
  // only with the same answers, username, site and version. That is why create_passkey stores the
  // last three in the record.
  const SecretBuffer material = passkey_key_material(answers, username, site);
  SecretBuffer seed = derive_passkey_seed(material.span(), version);
  auto pair = p256_key_from_seed(seed.span());
  if (!pair) return std::unexpected(pair.error());
  return DerivedKeys{std::move(seed), std::move(*pair)};
}

// ---- CBOR ------------------------------------------------------------------------------------

struct CborRelease {
  // cbor_decref wants the address of the pointer because it clears it when the item is freed; here
  // it clears the parameter's copy.
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using CborItem = std::unique_ptr<cbor_item_t, CborRelease>;

// Adds one entry; the map takes its own references, so ours are released on return.
bool add_entry(cbor_item_t* map, CborItem key, CborItem value) {
  // A failed cbor_build_* call arrives here as null, so callers can nest the builders without
  // checking each one. The map itself is not checked, hence the `!map ||` in front of the first
  // call.
  if (!key || !value) return false;
  return cbor_map_add(map, cbor_pair{key.get(), value.get()});
}

Result<Bytes> serialise(const CborItem& item) {
  unsigned char* buffer = nullptr;
  std::size_t capacity = 0;
  const std::size_t length = cbor_serialize_alloc(item.get(), &buffer, &capacity);
  // Takes ownership before the length is checked, so the buffer is released on both paths. libcbor
  // reports failure as length 0.
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(buffer, &std::free);
  if (length == 0) return fail_composed(kCborFailed, Error("serialisation failed"));
  // `length` is the number of bytes written; `capacity` is the size of the allocation and may be
  // larger.
  return Bytes(buffer, buffer + length);
}

CborItem byte_string(crypto::ByteView bytes) { return CborItem(cbor_build_bytestring(bytes.data(), bytes.size())); }

// ---- Replies ---------------------------------------------------------------------------------

void dump_hex(std::string_view what, crypto::ByteView bytes) {
  kLog.line("{} ({} bytes):", what, bytes.size());
  kLog.line("  {}", codec::hex_encode(bytes));
}

// Whole seconds, rounded down: 1999 ms gives 1.
std::uint64_t unix_seconds(const EnclaveStorage& storage) { return storage.clock.unix_millis() / 1000; }

}  // namespace

bool check_rp_id_for_origin(std::string_view rp_id, std::string_view site) {
  const std::string rp = normalise_host(rp_id);
  const std::string host = normalise_host(site);
  // Demanding a dot rejects single labels such as "com" or "localhost", and refusing a colon
  // rejects ports and IPv6 addresses.
  if (rp.empty() || rp.find('.') == std::string::npos || rp.find(':') != std::string::npos) return false;
  if (is_numeric_address(rp)) return false;
  if (host == rp) return true;
  // The character before the suffix must be a dot, so that only whole labels match. For
  // "example.com" (11 characters), "login.example.com" (17) has '.' at index 5 and passes, while
  // "badexample.com" (14) has 'd' at index 2 and fails. The size comparison comes first and keeps
  // the index from underflowing.
  return host.size() > rp.size() && host.ends_with(rp) && host[host.size() - rp.size() - 1] == '.';
}

// Joins isbn, both page numbers in decimal and the two filled-in templates, in this order and
// without separators. Any change to the order or the formatting gives different keys, and
// sign_challenge would then fail with kKeyMismatch for passkeys already stored.
SecretBuffer passkey_key_material(const PassphraseData& answers, std::string_view username, std::string_view site) {
  const std::string page1 = std::to_string(answers.page1);
  const std::string page2 = std::to_string(answers.page2);
  SecretString material;
  // Reserves the exact final length, so the appends need not grow the buffer and copy the secret
  // text elsewhere.
  material.reserve(answers.isbn.size() + page1.size() + page2.size() +
                   replaced_size(answers.template1, kUsernamePlaceholder, username) +
                   replaced_size(answers.template2, kSitePlaceholder, site));
  material.append(answers.isbn).append(page1).append(page2);
  append_replacing(material, answers.template1, kUsernamePlaceholder, username);
  append_replacing(material, answers.template2, kSitePlaceholder, site);
  return SecretBuffer::from_text(material);
}

// Hashes the material, then the label, then one version byte, so a new version gives an unrelated
// key for the same answers, username and site.
SecretBuffer derive_passkey_seed(crypto::ByteView key_material, std::uint8_t version) {
  const std::array<std::uint8_t, 1> version_byte{version};
  const SecretBuffer input = secret_concat({key_material, crypto::bytes_of(kSeedLabel), version_byte});
  crypto::Blake3Hash digest = crypto::blake3_hash(input.span());
  SecretBuffer seed(digest);
  // The digest on the stack is the seed itself, so it is wiped once `seed` has been built from it.
  secure_wipe(digest.data(), digest.size());
  return seed;
}

// The seed is used directly as the private scalar. One outside [1, n-1] is refused rather than
// reduced or drawn again; for a hash output that has a chance of about 1 in 2^32, as n lies
// roughly 2^224 below 2^256.
Result<PasskeyKeyPair> p256_key_from_seed(crypto::ByteView seed) {
  if (seed.size() != kPasskeySeedSize) {
    return fail(fmt::format("Seed must be exactly {} bytes, got {}", kPasskeySeedSize, seed.size()));
  }
  switch (scalar_range(seed)) {
    case ScalarRange::TooLarge: return fail_composed("Invalid scalar", Error("crypto error"));
    case ScalarRange::Zero: return fail("Generated zero scalar (cryptographically impossible)");
    case ScalarRange::Valid: break;
  }
  auto public_key = crypto::p256_public_key(seed);
  if (!public_key) return std::unexpected(public_key.error());
  return PasskeyKeyPair{SecretBuffer(seed), *public_key};
}

// Site and version are not listed but take effect through the seed, while the user handle has no
// influence. Registering again with the same inputs therefore yields the same id.
Bytes derive_credential_id(crypto::ByteView seed, std::string_view rp_id, std::string_view username) {
  const SecretBuffer input =
      secret_concat({seed, crypto::bytes_of(rp_id), crypto::bytes_of(username), crypto::bytes_of(kCredentialIdLabel)});
  const crypto::Blake3Hash digest = crypto::blake3_hash(input.span());
  // Keeps the leading bytes of the digest, so kCredentialIdSize must not exceed the 32 bytes
  // BLAKE3 produces here.
  return Bytes(digest.begin(), digest.begin() + kCredentialIdSize);
}

Result<Bytes> encode_cose_public_key(crypto::ByteView public_key) {
  // The length check has to come first, because the next check reads byte 0.
  if (public_key.size() != crypto::kP256PublicKeySize) {
    return fail(fmt::format("Invalid public key length: expected {} bytes, got {}", crypto::kP256PublicKeySize,
                            public_key.size()));
  }
  if (public_key[0] != crypto::kP256UncompressedForm) {
    return fail("Invalid public key format: expected uncompressed format (0x04 prefix)");
  }
  // The uncompressed point is 0x04, X, Y: 1 + 32 + 32 = 65 bytes, with X starting at 1 and Y at
  // 33.
  const auto x = public_key.subspan(1, crypto::kP256CoordinateSize);
  const auto y = public_key.subspan(1 + crypto::kP256CoordinateSize, crypto::kP256CoordinateSize);
  // libcbor writes entries in the order they were added, so the labels come out as 1, 3, -1, -2,
  // -3. The chain of `||` stops at the first failure, and `map` then releases what was already
  // added.
  CborItem map(cbor_new_definite_map(kCoseKeyEntries));
  if (!map || !add_entry(map.get(), CborItem(cbor_build_uint8(kCoseKty)), CborItem(cbor_build_uint8(kCoseKtyEc2))) ||
      !add_entry(map.get(), CborItem(cbor_build_uint8(kCoseAlg)), CborItem(cbor_build_negint8(kCoseAlgEs256))) ||
      !add_entry(map.get(), CborItem(cbor_build_negint8(kCoseCrvLabel)), CborItem(cbor_build_uint8(kCoseCrvP256))) ||
      !add_entry(map.get(), CborItem(cbor_build_negint8(kCoseXLabel)), byte_string(x)) ||
      !add_entry(map.get(), CborItem(cbor_build_negint8(kCoseYLabel)), byte_string(y))) {
    return fail_composed(kCborFailed, Error("out of memory"));
  }
  return serialise(map);
}

Result<Bytes> build_authenticator_data(std::string_view rp_id, crypto::ByteView credential_id,
                                       crypto::ByteView cose_key, std::uint32_t counter) {
  auto rp_id_hash = crypto::sha256(crypto::bytes_of(rp_id));
  if (!rp_id_hash) return std::unexpected(rp_id_hash.error());
  // Both parts must be present for the registration form. If either is empty the output stops
  // after the counter, at 32 + 1 + 4 = 37 bytes.
  const bool attested = !credential_id.empty() && !cose_key.empty();
  Bytes out(rp_id_hash->begin(), rp_id_hash->end());
  out.push_back(attested ? kFlagsRegistration : kFlagsAssertion);
  // Big-endian, as WebAuthn requires: a counter of 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(counter >> shift));
  if (attested) {
    // The AAGUID is written as zeros, so the authenticator model is not identified. The id follows
    // behind a two-byte big-endian length, which can express at most 65535; the COSE key needs no
    // length, being self-delimiting CBOR.
    out.insert(out.end(), kAaguidSize, 0);
    out.push_back(static_cast<std::uint8_t>(credential_id.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(credential_id.size()));
    out.insert(out.end(), credential_id.begin(), credential_id.end());
    out.insert(out.end(), cose_key.begin(), cose_key.end());
  }
  return out;
}

// Wraps the authenticator data in the "none" attestation format, which carries an empty statement:
// the relying party gets no signature over the new key.
Result<Bytes> build_attestation_object(crypto::ByteView authenticator_data) {
  constexpr std::size_t kEntries = 3;
  CborItem map(cbor_new_definite_map(kEntries));
  CborItem empty_statement(cbor_new_definite_map(0));
  if (!map || !empty_statement ||
      !add_entry(map.get(), CborItem(cbor_build_string("authData")), byte_string(authenticator_data)) ||
      !add_entry(map.get(), CborItem(cbor_build_string("fmt")), CborItem(cbor_build_string("none"))) ||
      !add_entry(map.get(), CborItem(cbor_build_string("attStmt")), std::move(empty_statement))) {
    return fail_composed(kCborFailed, Error("out of memory"));
  }
  return serialise(map);
}

Result<Bytes> ecdsa_p256_sign(crypto::ByteView private_key, crypto::ByteView authenticator_data,
                              crypto::ByteView challenge) {
  // The size test must stay on the left, because scalar_range reads 32 bytes of the order
  // alongside the key.
  if (private_key.size() != crypto::kP256PrivateKeySize || scalar_range(private_key) != ScalarRange::Valid) {
    return fail_composed("Invalid private key", Error("signature error"));
  }
  // The signature covers the authenticator data followed directly by the challenge bytes. The same
  // authenticator data must go into the reply, or verification fails.
  Bytes message(authenticator_data.begin(), authenticator_data.end());
  message.insert(message.end(), challenge.begin(), challenge.end());
  return crypto::p256_sign(private_key, message);
}

// Checks the RP ID, derives the keys, encodes the reply and stores the record, in that order. A
// mismatched RP ID is thus refused before the passphrase answers are read.
Result<CreatedPasskey> create_passkey(EnclaveStorage& storage, const PasskeyRequest& request) {
  if (!check_rp_id_for_origin(request.rp_id, request.site)) {
    return fail(fmt::format("Invalid RP ID '{}' for site '{}': rp_id must be a domain suffix of site", request.rp_id,
                            request.site));
  }
  const std::uint8_t version = request.version;
  // The lambda limits how long the answers exist: they go out of scope on return, and only the
  // derived keys reach the encoding and storage steps.
  Result<DerivedKeys> keys = [&]() -> Result<DerivedKeys> {
    auto answers = storage::passphrase_data(storage);
    if (!answers) return fail_composed(storage::kPassphrasesNotConfigured, answers.error());
    auto derived = derive_keys(*answers, request.username, request.site, version);
    if (!derived) return fail_composed("Failed to generate deterministic keypair", derived.error());
    return derived;
  }();
  if (!keys) return std::unexpected(keys.error());
  const Bytes credential_id = derive_credential_id(keys->seed.span(), request.rp_id, request.username);

  // Everything the reply needs is encoded before the record is stored, so a failure stores nothing.
  auto cose_key = encode_cose_public_key(keys->pair.public_key.encoded);
  if (!cose_key) return fail_composed("Failed to encode public key", cose_key.error());
  // The counter of 0 matches the one stored in the record below, so the first assertion carries 1.
  auto authenticator_data = build_authenticator_data(request.rp_id, credential_id, *cose_key, 0);
  if (!authenticator_data) return fail_composed("Failed to build authenticator data", authenticator_data.error());
  auto attestation_object = build_attestation_object(*authenticator_data);
  if (!attestation_object) return fail_composed("Failed to create attestation object", attestation_object.error());

  // Read once, so creation and last use start out identical.
  const std::uint64_t now = unix_seconds(storage);
  PasskeyCredential record;
  record.credential_id = credential_id;
  record.public_key.assign(keys->pair.public_key.encoded.begin(), keys->pair.public_key.encoded.end());
  record.site = request.site;
  record.rp_id = request.rp_id;
  record.user_handle.assign(request.user_handle.begin(), request.user_handle.end());
  record.username = request.username;
  record.version = version;
  record.counter = 0;
  record.created_at = now;
  record.last_used_at = now;
  if (auto stored = storage::store_passkey(storage, std::move(record)); !stored) {
    return fail_composed("Failed to store passkey", stored.error());
  }

  kLog.line("=== CBOR HEX DUMPS ===");
  dump_hex("COSE Public Key", *cose_key);
  dump_hex("Authenticator Data", *authenticator_data);
  dump_hex("Attestation Object", *attestation_object);
  kLog.line("=== END HEX DUMPS ===");
  kLog.line("✓ Passkey created (deterministic) for RP: {}, username: {}, version: {}", request.rp_id, request.username,
            version);
  // The encoded parts are moved out here, so anything that still reads them, such as the hex
  // dumps, has to come before this line.
  return CreatedPasskey{credential_id, std::move(*cose_key), std::move(*attestation_object),
                        std::move(*authenticator_data)};
}

// Nothing secret is stored with the record: the private key is derived anew from the current
// answers and the record's username, site and version, then compared with the registered public
// key before it signs.
Result<PasskeyAssertion> sign_challenge(EnclaveStorage& storage, crypto::ByteView credential_id,
                                        crypto::ByteView challenge, std::string_view rp_id) {
  auto answers = storage::passphrase_data(storage);
  if (!answers) return fail_composed(storage::kPassphrasesNotConfigured, answers.error());
  auto record = storage::find_passkey(storage, credential_id);
  if (!record) return fail(fmt::format(storage::kPasskeyNotFound, codec::hex_encode(credential_id)));
  // An exact comparison, without the normalisation used at registration: "Example.com" does not
  // match a stored "example.com".
  if (rp_id != record->rp_id) {
    return fail(fmt::format("RP ID mismatch: expected {}, got {}", record->rp_id, rp_id));
  }
  auto keys = derive_keys(*answers, record->username, record->site, record->version);
  if (!keys) return fail_composed("Failed to regenerate private key", keys.error());
  // Different answers give a different key, whose signatures the relying party would refuse.
  if (!std::ranges::equal(keys->pair.public_key.encoded, record->public_key)) return fail(kKeyMismatch);
  // Wrapping to 0 would look like a cloned authenticator to the relying party.
  if (record->counter == std::numeric_limits<std::uint32_t>::max()) return fail(kCounterExhausted);
  const std::uint32_t counter = record->counter + 1;

  // The empty id and key select the short assertion form. The new counter is part of the signed
  // bytes, so it must be fixed before signing.
  auto authenticator_data = build_authenticator_data(rp_id, {}, {}, counter);
  if (!authenticator_data) return fail_composed("Failed to sign challenge", authenticator_data.error());
  auto signature = ecdsa_p256_sign(keys->pair.private_key.span(), *authenticator_data, challenge);
  if (!signature) return fail_composed("Failed to sign challenge", signature.error());
  // The signature is returned only after the new counter has been stored. If storing fails the
  // signature is dropped, so no assertion leaves with a counter value that a later call could hand
  // out again.
  if (auto bumped = storage::bump_passkey_counter(storage, credential_id, counter); !bumped) {
    return fail_composed("Failed to update counter", bumped.error());
  }
  return PasskeyAssertion{std::move(*signature), std::move(*authenticator_data), counter};
}

}  // namespace hollistern::enclave
