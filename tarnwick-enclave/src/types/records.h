// The records the daemon stores and exchanges with the application (set-up answers, site metadata,
// TOTP configurations and listings, passkeys, sync documents, the username registry) and their JSON
// forms. Members are declared in wire order; each struct's JSON names are its member names.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/json_codec.h"
#include "hollistern/secret_string.h"

namespace hollistern::enclave {

// A byte string; on the wire an array of decimal numbers 0 to 255.
using Bytes = std::vector<std::uint8_t>;

// Where the daemon keeps its root secret; the storage reports the tiers as 0, 1 and 2.
enum class StorageTier : std::uint8_t { Tpm2, OsKeychain, SoftwareOnly };
inline constexpr std::array<std::string_view, 3> kStorageTierNames{"Tpm2", "OsKeychain", "SoftwareOnly"};
constexpr std::span<const std::string_view> wire_names(StorageTier) { return kStorageTierNames; }

enum class TotpAlgorithm : std::uint8_t { SHA1, SHA256, SHA512 };
inline constexpr std::array<std::string_view, 3> kTotpAlgorithmNames{"SHA1", "SHA256", "SHA512"};
constexpr std::span<const std::string_view> wire_names(TotpAlgorithm) { return kTotpAlgorithmNames; }

// The set-up answers. Every member is a secret input of the key derivation, so every text is a
// SecretString. Unknown members (the application's author names) are skipped on reading and never
// kept.
struct PassphraseData {
  SecretString isbn;
  std::uint16_t page1 = 0;
  std::uint16_t page2 = 0;
  SecretString template1;  // holds "{username}" and "{site}"
  SecretString template2;
  SecretString default_username;
  std::uint8_t password_length = 0;  // default length of site passwords
  HOLLISTERN_JSON(PassphraseData, isbn, page1, page2, template1, template2, default_username, password_length)
};

// One TOTP account of a site and username. `secret` is the decoded key.
struct TotpConfig {
  SecretBytes secret;
  TotpAlgorithm algorithm = TotpAlgorithm::SHA1;
  std::uint32_t digits = 0;
  std::uint64_t period = 0;  // seconds
  std::string issuer;
  std::string account;
  HOLLISTERN_JSON(TotpConfig, secret, algorithm, digits, period, issuer, account)
};

// The per-site record. `flags` is carried unchanged (the application reads it as one byte).
// Reading requires flags, username_ids and usernames; the two maps default to empty. Every member
// is written, the absent optionals as null.
struct SiteMetadata {
  std::uint8_t flags = 0;
  std::optional<std::uint8_t> length_override;
  std::optional<std::string> allowed_symbols;
  Bytes username_ids;  // registry ids
  std::vector<std::string> usernames;
  std::map<std::string, TotpConfig> totp_configs;  // by username
  std::map<std::string, std::uint32_t> password_counters;  // by username

  HOLLISTERN_JSON(SiteMetadata, flags, length_override, allowed_symbols, username_ids, usernames,
                  (totp_configs, Default), (password_counters, Default))
};

// The listing entry of a TOTP account, without its secret.
struct TotpAccount {
  std::string site;
  std::string username;
  std::string issuer;
  std::string account;
  std::uint32_t digits = 0;
  std::uint64_t period = 0;
  TotpAlgorithm algorithm = TotpAlgorithm::SHA1;
  HOLLISTERN_JSON(TotpAccount, site, username, issuer, account, digits, period, algorithm)
};

// The stored passkey record. Its private key is derived, never stored.
struct PasskeyCredential {
  Bytes credential_id;
  Bytes public_key;
  std::string site;
  std::string rp_id;
  Bytes user_handle;
  std::string username;
  std::uint8_t version = 0;
  std::uint32_t counter = 0;
  std::uint64_t created_at = 0;
  std::uint64_t last_used_at = 0;
  HOLLISTERN_JSON(PasskeyCredential, credential_id, public_key, site, rp_id, user_handle, username, version, counter,
                  created_at, last_used_at)
};

// The listing entry of a passkey.
struct PasskeyAccount {
  Bytes credential_id;
  std::string rp_id;
  Bytes user_handle;
  std::string username;
  std::uint8_t version = 0;
  std::uint32_t counter = 0;
  std::uint64_t created_at = 0;
  std::uint64_t last_used_at = 0;
  HOLLISTERN_JSON(PasskeyAccount, credential_id, rp_id, user_handle, username, version, counter, created_at,
                  last_used_at)
};

// One encrypted sync document; every member is required on reading.
struct SyncDocument {
  std::string doc_uuid;  // lower-case hyphenated UUID
  Bytes encrypted_data;
  std::uint64_t hlc_timestamp = 0;
  std::string node_id;
  std::uint64_t version = 0;
  bool deleted = false;
  HOLLISTERN_JSON(SyncDocument, doc_uuid, encrypted_data, hlc_timestamp, node_id, version, deleted)
};

// The username registry: {"usernames": [[id, name], ...]}, pairs in id order. On reading, a later
// pair with an id already seen replaces the earlier name.
struct UsernameRegistry {
  std::map<std::uint8_t, std::string> usernames;
  bool operator==(const UsernameRegistry&) const = default;
};

// Compact JSON of a site's record with all seven members.
SecretString write_site_metadata(const SiteMetadata& metadata);
// Compact JSON of a passkey record with its ten members in order.
SecretString write_passkey_credential(const PasskeyCredential& credential);
// A passkey record from the JSON text of a key-store entry; only blanks may follow the object.
// Fails with the reader's text on malformed or incomplete input.
Result<PasskeyCredential> read_passkey_credential(std::string_view text);
// A full, independent copy.
PasskeyCredential clone_passkey_credential(const PasskeyCredential& credential);
// The registry map in its JSON form.
SecretString write_username_registry(const std::map<std::uint8_t, std::string>& registry);

}  // namespace hollistern::enclave

namespace hollistern::json {

template <>
struct Codec<enclave::UsernameRegistry> {
  static Result<enclave::UsernameRegistry> read(const Value& v);
  static void write(Writer& w, const enclave::UsernameRegistry& registry);
};

}  // namespace hollistern::json
