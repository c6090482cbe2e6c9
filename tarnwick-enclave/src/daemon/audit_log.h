// The daemon's audit log: one JSON record per line in "audit.log", each carrying an HMAC-SHA-256
// under the daemon's shared secret over the previous record's HMAC and itself, so the records form
// a chain. Start-up reads the chain head back once; the connection handler appends events.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "hollistern/clock.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/error.h"
#include "hollistern/json_codec.h"

namespace hollistern::enclave {

// The security events the connection handler records; each becomes the record's "event" object,
// "type" (its kTag) first, then the members in the order listed here.
namespace audit {
// A connection completed its handshake.
struct PassphraseUnlock {
  std::uint64_t session_id = 0;
  HOLLISTERN_JSON_TAGGED(PassphraseUnlock, "passphrase_unlock", session_id)
};
// The caller's HMAC was wrong or the caller check refused it; `reason` says which.
struct HandshakeFailed {
  std::string reason;
  HOLLISTERN_JSON_TAGGED(HandshakeFailed, "auth_handshake_failed", reason)
};
// A line arrived on a connection whose client session had lapsed.
struct SessionExpired {
  std::uint64_t session_id = 0;
  HOLLISTERN_JSON_TAGGED(SessionExpired, "session_expired", session_id)
};
// A sensitive command met a full window; `hard` when the daemon stops because of it.
struct RateLimitExceeded {
  std::uint64_t session_id = 0;
  bool hard = false;
  HOLLISTERN_JSON_TAGGED(RateLimitExceeded, "rate_limit_exceeded", session_id, hard)
};
// A password or TOTP code was handed out for `site`.
struct GeneratePassword {
  std::string site;
  std::uint64_t session_id = 0;
  HOLLISTERN_JSON_TAGGED(GeneratePassword, "generate_password", site, session_id)
};
struct GetTotpCode {
  std::string site;
  std::uint64_t session_id = 0;
  HOLLISTERN_JSON_TAGGED(GetTotpCode, "get_totp_code", site, session_id)
};
}  // namespace audit

using AuditEvent = std::variant<audit::PassphraseUnlock, audit::HandshakeFailed, audit::SessionExpired,
                                audit::RateLimitExceeded, audit::GeneratePassword, audit::GetTotpCode>;

// The event object's compact JSON text, e.g. {"type":"session_expired","session_id":3}.
std::string write_audit_event(const AuditEvent& event);

constexpr std::size_t kAuditChainHeadSize = 32;
using AuditChainHead = std::array<std::uint8_t, kAuditChainHeadSize>;

// The log's handle: where it is and the HMAC of the last record (zeros before the first). One per
// daemon, shared behind one lock; not thread-safe by itself.
struct AuditLog {
  std::filesystem::path path;
  AuditChainHead chain_head{};
};

// $XDG_CONFIG_HOME/hollistern/audit.log when that variable is an absolute path, else
// ~/.config/hollistern/audit.log ($HOME, else the password database's home directory), else
// "audit.log" in the working directory.
std::filesystem::path audit_log_path();

// The log at `path` with the chain head read back from its last non-blank line: that record's
// "hmac" when it is 32 bytes of hex, otherwise (no file, a damaged line) zeros. Never fails.
AuditLog load_audit_chain_head(const std::filesystem::path& path);

// Appends one record for `event`, time-stamped with the clock's wall time:
//   {"ts":<seconds>,"event":{...},"prev":"<chain head hex>","hmac":"<hex>"}
// where hmac = HMAC-SHA-256 under `key` of prev + "|" + the record without its "hmac" member.
// Creates the log's directory (0700) and the file (0600) when missing. Fails with "audit log open:
// {}" or "audit log write: {}"; on failure the chain head stays as it was. The caller holds the log's
// lock.
Status append_audit_event(AuditLog& log, const crypto::HmacSha256Key& key, const AuditEvent& event, const Clock& clock);

}  // namespace hollistern::enclave
