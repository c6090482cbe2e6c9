// The portal's JSON: the wire form of a sync document, the {"data": ...} envelopes of the replies the
// application reads, and the request bodies. Replies are read strictly: one object per record (no
// array form), every listed key required and given once, unknown keys ignored, nothing but blanks
// after the value. Request bodies go out with the keys of every object in ascending order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "enclave_client/records.h"
#include "hollistern/error.h"
#include "hollistern/json.h"
#include "hollistern/json_codec.h"
#include "hollistern/secret_string.h"

namespace hollistern::app::sync_client {

// One document as the portal keeps it: the daemon's SyncDocument with its bytes in padded standard
// Base64 and camelCase keys.
struct SyncDocumentWire {
  std::string doc_uuid;
  std::string encrypted_data;
  std::uint64_t hlc_timestamp = 0;
  std::string node_id;
  std::uint64_t version = 0;
  bool deleted = false;

  static constexpr std::string_view kName = "SyncDocumentWire";
  static constexpr auto members() {
    return std::tuple{json::member("docUuid", &SyncDocumentWire::doc_uuid),
                      json::member("encryptedData", &SyncDocumentWire::encrypted_data),
                      json::member("hlcTimestamp", &SyncDocumentWire::hlc_timestamp),
                      json::member("nodeId", &SyncDocumentWire::node_id),
                      json::member("version", &SyncDocumentWire::version),
                      json::member("deleted", &SyncDocumentWire::deleted)};
  }
  bool operator==(const SyncDocumentWire&) const = default;
};

inline constexpr std::string_view kBase64DecodeFailed = "Failed to base64-decode encrypted_data";

SyncDocumentWire to_wire(const SyncDocument& document);
// Fails with kBase64DecodeFailed, the decoder's text as cause, unless "encryptedData" is padded
// standard Base64.
Result<SyncDocument> from_wire(SyncDocumentWire wire);

// ---- Reply records -------------------------------------------------------------------------------

// The challenge of the code check and of the passkey challenge: its id and its hexadecimal bytes.
struct ChallengeData {
  std::string challenge_id;
  std::string challenge;
  bool operator==(const ChallengeData&) const = default;
};

// Each reads one whole reply body, naming its records as "struct {name}" in errors.
Result<std::vector<SyncDocumentWire>> read_pull_response(std::string_view body);
Result<ChallengeData> read_otp_verify_response(std::string_view body);
Result<ChallengeData> read_passkey_challenge_response(std::string_view body);
Result<SecretString> read_passkey_register_response(std::string_view body);
Result<SecretString> read_passkey_login_response(std::string_view body);

// ---- Request bodies ------------------------------------------------------------------------------

// An object of text members, written with its keys in ascending order.
SecretString text_body(std::initializer_list<std::pair<std::string_view, std::string_view>> members);
// {"documents":[...]}, each document with its keys in ascending order.
SecretString push_body(std::span<const SyncDocument> documents);

}  // namespace hollistern::app::sync_client
