// The host's own records and their JSON forms: a browser session and its entry in the sessions file,
// the header of a chunked key-store value, and the extension's configuration. Writers are compact,
// every field in declaration order; readers take an object (any key order, unknown keys skipped, a
// repeated key refused) or the array of the values in declaration order, by the host's rules of
// host_json.h. (The sync tracker's record
// lives with its operations in sync_tracker.h.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/json.h"
#include "hollistern/json_codec.h"
#include "messaging/host_json.h"
#include "messaging/utc_time.h"

namespace hollistern::host {

// The expected text of a time that is not an RFC 3339 string.
inline constexpr std::string_view kTimeExpected = "an RFC 3339 formatted date and time string";

}  // namespace hollistern::host

// Times travel as RFC 3339 texts in UTC with the suffix "Z".
template <>
struct hollistern::json::Codec<hollistern::host::UtcTime> {
  static Result<host::UtcTime> read(const Value& v);
  static void write(Writer& w, host::UtcTime time) { w.string(host::format_rfc3339(time)); }
};

namespace hollistern::host {

// One browser session. `session_token` is empty until the session's code has been confirmed.
struct Session {
  std::string session_id;
  std::string session_token;
  std::string displayed_totp_code;
  UtcTime created_at;
  UtcTime last_accessed;
  UtcTime expires_at;
  std::uint32_t failed_attempts = 0;
  UtcTime next_attempt_at;
  HOLLISTERN_JSON(Session, session_id, session_token, displayed_totp_code, created_at, last_accessed, expires_at,
                  failed_attempts, next_attempt_at)
};

}  // namespace hollistern::host
HOLLISTERN_HOST_RECORD_CODEC(hollistern::host::Session);

namespace hollistern::host {

// One element of the sessions file. The code secret is never kept, so the host writes it empty; the
// reader takes a byte string of any length, as older files hold 32 bytes.
struct PersistedSession {
  Session session;
  std::vector<std::uint8_t> totp_secret_bytes;
  HOLLISTERN_JSON(PersistedSession, session, totp_secret_bytes)
};

}  // namespace hollistern::host
HOLLISTERN_HOST_RECORD_CODEC(hollistern::host::PersistedSession);

namespace hollistern::host {

// The main key-store entry of a value split into chunks. `blake3` (the hex BLAKE3 of the whole
// value) lets a reader tell a complete set of chunks from a mixture of two stores; entries written
// without it still read.
struct ChunkMetadata {
  std::uint16_t total_chunks = 0;
  json::Count total_size;
  std::optional<std::string> blake3;
  HOLLISTERN_JSON(ChunkMetadata, total_chunks, total_size, (blake3, Default))
};

}  // namespace hollistern::host
HOLLISTERN_HOST_RECORD_CODEC(hollistern::host::ChunkMetadata);

namespace hollistern::host {

// The browser extension's configuration, checked for its types and kept for it; the host
// interprets none of it. It holds the book credential: never log it.
struct ConfigData {
  std::vector<std::string> isbn;
  std::vector<std::uint32_t> pages;
  std::vector<std::vector<std::uint8_t>> encrypted_passphrases;
  std::string default_username;
  std::optional<std::string> author_name;
  std::uint64_t created_at = 0;
  std::uint64_t modified_at = 0;
  HOLLISTERN_JSON(ConfigData, isbn, pages, encrypted_passphrases, default_username, author_name, created_at,
                  modified_at)
};

}  // namespace hollistern::host
HOLLISTERN_HOST_RECORD_CODEC(hollistern::host::ConfigData);

namespace hollistern::host {

// The sessions file's content: one JSON array of entries, the first unreadable entry refusing all.
Result<std::vector<PersistedSession>> read_sessions_list(std::string_view text);
std::string write_sessions_list(const std::vector<PersistedSession>& entries);

}  // namespace hollistern::host
