// The application's copies of the records that travel inside daemon commands and replies, with their
// JSON readers and writers. The application declares its own member sets: members the daemon adds are
// skipped on reading, and members the daemon lacks take their defaults.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/json.h"
#include "hollistern/json_codec.h"
#include "hollistern/secret_string.h"

namespace hollistern::app {

// A byte string; on the daemon's socket an array of numbers 0-255.
using Bytes = std::vector<std::uint8_t>;

enum class TotpAlgorithm { SHA1, SHA256, SHA512 };
inline constexpr std::array<std::string_view, 3> kTotpAlgorithmNames{"SHA1", "SHA256", "SHA512"};
constexpr std::span<const std::string_view> wire_names(TotpAlgorithm) { return kTotpAlgorithmNames; }

// Where the daemon keeps its root secret.
enum class StorageTier { Tpm2, OsKeychain, SoftwareOnly };
inline constexpr std::array<std::string_view, 3> kStorageTierNames{"Tpm2", "OsKeychain", "SoftwareOnly"};
constexpr std::span<const std::string_view> wire_names(StorageTier) { return kStorageTierNames; }

// The set-up answers. The daemon keeps only the first seven members, so the author names never come
// back from it.
struct PassphraseData {
  // The length of site passwords when the page names none.
  static constexpr std::uint8_t kDefaultPasswordLength = 18;

  SecretString isbn;
  std::uint16_t page1 = 0;
  std::uint16_t page2 = 0;
  SecretString template1;
  SecretString template2;
  SecretString default_username;
  std::uint8_t password_length = kDefaultPasswordLength;
  std::optional<std::string> author_first;
  std::optional<std::string> author_surname;

  // Missing members take the record's initial values; the templates have none to give. In the array
  // form a shorter array leaves the later members at their defaults too.
  HOLLISTERN_JSON(PassphraseData, (isbn, Default), (page1, Default), (page2, Default), template1, template2,
                  (default_username, Default), (password_length, Default), (author_first, Default),
                  (author_surname, Default))
};

// Per-site rules. The daemon's copy also carries the site's TOTP configurations and password
// counters, which this copy skips on reading and never sends; absent optional members are left out
// when it is written.
struct SiteMetadata {
  std::uint8_t flags = 0;  // rule bits, carried unchanged
  std::optional<std::uint8_t> length_override;
  std::optional<std::string> allowed_symbols;
  Bytes username_ids;  // registry ids of the site's usernames, one byte each
  std::vector<std::string> usernames;

  HOLLISTERN_JSON(SiteMetadata, flags, (length_override, DefaultOmitWhenAbsent),
                  (allowed_symbols, DefaultOmitWhenAbsent), username_ids, usernames)
};

// One entry of the daemon's TOTP listing (no secret).
struct TotpAccount {
  std::string site;
  std::string username;
  std::string issuer;
  std::string account;
  TotpAlgorithm algorithm = TotpAlgorithm::SHA1;
  std::uint32_t digits = 0;
  std::uint64_t period = 0;  // seconds

  HOLLISTERN_JSON(TotpAccount, site, username, issuer, account, algorithm, digits, period)
};

// A parsed otpauth configuration; `secret` is the decoded shared secret.
struct TotpConfig {
  SecretBytes secret;
  TotpAlgorithm algorithm = TotpAlgorithm::SHA1;
  std::uint32_t digits = 0;
  std::uint64_t period = 0;
  std::string issuer;
  std::string account;

  HOLLISTERN_JSON(TotpConfig, secret, algorithm, digits, period, issuer, account)
};

// One stored passkey as the daemon lists it.
struct PasskeyAccount {
  Bytes credential_id;
  std::string rp_id;
  Bytes user_handle;
  std::string username;
  std::uint8_t version = 0;
  std::uint32_t counter = 0;  // the signature counter
  std::uint64_t created_at = 0;
  std::uint64_t last_used_at = 0;

  HOLLISTERN_JSON(PasskeyAccount, credential_id, rp_id, user_handle, username, version, counter, created_at,
                  last_used_at)
};

// The daemon's username table, id to name. On the wire {"usernames": [[id, name], ...]}.
using UsernameRegistry = std::map<std::uint8_t, std::string>;

// One encrypted sync document, carried between the daemon and the portal.
struct SyncDocument {
  std::string doc_uuid;
  Bytes encrypted_data;
  std::uint64_t hlc_timestamp = 0;
  std::string node_id;
  std::uint64_t version = 0;
  bool deleted = false;

  HOLLISTERN_JSON(SyncDocument, doc_uuid, encrypted_data, hlc_timestamp, node_id, version, deleted)
};

// ---- Enumerations --------------------------------------------------------------------------------

// The wire names ("SHA1", "SHA256", "SHA512"; "Tpm2", "OsKeychain", "SoftwareOnly").
std::string_view totp_algorithm_name(TotpAlgorithm algorithm);
std::string_view storage_tier_name(StorageTier tier);
// What the page shows: "TPM2", "OS Keychain", "Software".
std::string_view storage_tier_display(StorageTier tier);

// The name as a string, or an object whose single member is the name holding null or {}.
Result<TotpAlgorithm> totp_algorithm_from_json(const json::Value& v);
Result<StorageTier> storage_tier_from_json(const json::Value& v);
json::Value totp_algorithm_to_json(TotpAlgorithm algorithm);

// ---- Record readers ------------------------------------------------------------------------------
// Each accepts the record's object form or the array of its members in declaration order; any other
// JSON kind fails naming the record ("invalid type: ..., expected struct SiteMetadata"). Error texts
// carry no position. Used for reply content and for the page's command arguments alike.

Result<PassphraseData> passphrase_data_from_json(const json::Value& v);
Result<SiteMetadata> site_metadata_from_json(const json::Value& v);
Result<TotpAccount> totp_account_from_json(const json::Value& v);
Result<TotpConfig> totp_config_from_json(const json::Value& v);
Result<PasskeyAccount> passkey_account_from_json(const json::Value& v);
Result<SyncDocument> sync_document_from_json(const json::Value& v);
// The wire form {"usernames": [[id, name], ...]}; a later pair replaces an earlier one with its id.
Result<UsernameRegistry> username_registry_from_json(const json::Value& v);
// A JSON array of documents; the first failing document fails the whole list.
Result<std::vector<SyncDocument>> read_sync_document_list_content(const json::Value& v);

// ---- Writers -------------------------------------------------------------------------------------
// Compact, members in declaration order. None of them can fail.

// All nine members; absent author names as null.
void write_passphrase_data(json::Writer& w, const PassphraseData& data);
void write_sync_document(json::Writer& w, const SyncDocument& document);
// {"usernames": [[id, name], ...]}, one pair per entry in the map's order; {"usernames":[]} when empty.
void write_username_registry(json::Writer& w, const UsernameRegistry& registry);
// The member "documents" with the array of documents, as ApplySyncDocuments carries it.
void write_sync_documents_entry(json::Writer& w, std::span<const SyncDocument> documents);

}  // namespace hollistern::app

namespace hollistern::json {

// The pair form {"usernames": [[id, name], ...]}.
template <>
struct Codec<app::UsernameRegistry> {
  static Result<app::UsernameRegistry> read(const Value& v) { return app::username_registry_from_json(v); }
  static void write(Writer& w, const app::UsernameRegistry& r) { app::write_username_registry(w, r); }
};

}  // namespace hollistern::json
