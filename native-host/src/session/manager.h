// Browser sessions: the host's proof that the user in front of the browser saw a six-digit code and
// typed it back. A session is established from the book credential (its code derived with BLAKE3
// from the credential and the 30-second step), validated by its code under a growing back-off, and
// then shown by the token it earned until 900 s pass without use or an hour after it began.
// The store is saved to its file after every change, so a restart sees what the last request left.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hollistern/crypto/bytes.h"
#include "hollistern/crypto/random.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"
#include "messaging/records.h"
#include "messaging/utc_time.h"

namespace hollistern::host {

inline constexpr std::chrono::seconds kSessionLifetime{3600};
inline constexpr std::chrono::seconds kTokenWindow{900};
inline constexpr std::chrono::seconds kCodeStep{30};
inline constexpr std::uint32_t kCodeModulus = 1'000'000;  // six digits
// The delay a wrong code imposes, by the failed attempts before it (the last one repeats).
inline constexpr std::array<std::chrono::seconds, 6> kBackoff{std::chrono::seconds(0),  std::chrono::seconds(2),
                                                              std::chrono::seconds(5),  std::chrono::seconds(15),
                                                              std::chrono::seconds(60), std::chrono::seconds(300)};
inline constexpr std::string_view kSecretLabel = "TOTP_SECRET:";
inline constexpr std::size_t kSessionIdLength = 32;
inline constexpr std::size_t kSessionTokenLength = 64;

// BLAKE3 of "TOTP_SECRET:", the ISBN and both pages written with at least three digits.
SecretBuffer derive_totp_secret(std::string_view isbn, std::uint16_t page1, std::uint16_t page2);
// The six-digit code of `secret` at `time`: BLAKE3 over the secret and the little-endian 30-second
// counter, truncated as HOTP truncates.
std::string compute_session_code(crypto::ByteView secret, UtcTime time);
// `length` characters drawn uniformly from A-Z, a-z and 0-9.
Result<std::string> generate_alphanumeric(std::size_t length, crypto::RandomSource& random);
// More than 900 s since the last access, or past the session's end.
bool is_expired(const Session& session, UtcTime now);

struct EstablishedSession {
  std::string session_id;
  std::string code;
};

// The verdict on an entered code: the new token, or the seconds to tell the user to wait (0: none).
struct Validation {
  std::optional<std::string> token;
  std::uint64_t retry_after_seconds = 0;
};

class SessionManager {
 public:
  // An empty store whose file is `persistence_file`. Keeps references to `clock` and `random`.
  SessionManager(std::filesystem::path persistence_file, const WallClock& clock, crypto::RandomSource& random);

  const std::filesystem::path& persistence_file() const { return persistence_file_; }

  // Fills the empty store from its file; a missing or unreadable file leaves it empty. Sessions that
  // have expired are not taken.
  void load();

  // A new session for the book credential. Fails only when the random source does.
  Result<EstablishedSession> create_session(std::string_view isbn, std::uint16_t page1, std::uint16_t page2);
  // Judges `entered` unless a back-off runs; writes the "[TOTP Validation]" lines, never a code.
  // An expired session counts as one never issued and is removed. Fails only when the random
  // source does.
  Result<Validation> validate_session(std::string_view session_id, std::string_view entered);
  // The session when `token` is its current token and it has not expired; each success moves its
  // last access to now. An expired session is removed.
  std::optional<Session> get_valid_session(std::string_view session_id, std::string_view token);
  void remove_session(std::string_view session_id);
  // Drops every expired session.
  void remove_expired();

  const std::unordered_map<std::string, Session>& sessions() const { return sessions_; }
  // One file entry per session; the code secret is never kept, so each is written empty.
  std::vector<PersistedSession> collect_live_sessions() const;

 private:
  void save() const;

  std::filesystem::path persistence_file_;
  const WallClock& clock_;
  crypto::RandomSource& random_;
  std::unordered_map<std::string, Session> sessions_;
};

}  // namespace hollistern::host
