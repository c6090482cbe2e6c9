// The session store and its code algorithm. Codes and tokens are compared in constant time and
// never written to a diagnostic.
#include "session/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "diagnostics/host_log.h"
#include "hollistern/crypto/blake3.h"
#include "hollistern/crypto/hash.h"
#include "messaging/debug_text.h"
#include "session/persistence.h"

namespace hollistern::host {
namespace {

// Issues browser sessions and judges the codes and tokens presented for them. create_session
// hashes the book credential and the current time step into a code and stores a session;
// validate_session exchanges that code for a token; get_valid_session then accepts the token and
// renews the idle window. They share one map keyed by session id, and the operations that change
// it rewrite the whole file through save, except load, which only reads. The clock and random
// source are held by reference and must outlive the manager.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The largest multiple of 62 a byte holds: bytes from here on are drawn again, so every character
// is equally likely.
constexpr unsigned kUnbiasedLimit = 256 - 256 % kAlphabet.size();

bool texts_equal(std::string_view a, std::string_view b) {
  return crypto::constant_time_equal(crypto::bytes_of(a), crypto::bytes_of(b));
}

}  // namespace

SecretBuffer derive_totp_secret(std::string_view isbn, std::uint16_t page1, std::uint16_t page2) {
  char pages[16];
  // Pages 7 and 42 give "007042". The width is a minimum, so 65535 takes five characters and two
  // pages at most ten of the sixteen. No terminator is written, hence the length taken from the
  // end pointer.
  const auto written = fmt::format_to_n(pages, sizeof pages, "{:03}{:03}", page1, page2);
  const auto pages_size = static_cast<std::size_t>(written.out - pages);
  SecretBuffer input(kSecretLabel.size() + isbn.size() + pages_size);
  auto at = std::copy(kSecretLabel.begin(), kSecretLabel.end(), input.data());
  at = std::copy(isbn.begin(), isbn.end(), at);
  std::copy(pages, pages + pages_size, at);
  // The page digits are part of the credential, so the stack copy is cleared once the hash input
  // holds them.
  secure_wipe(pages, sizeof pages);
  crypto::Blake3Hash digest = crypto::blake3_hash(input.span());
  SecretBuffer secret(digest);
  secure_wipe(digest.data(), digest.size());
  return secret;
}

std::string compute_session_code(crypto::ByteView secret, UtcTime time) {
  const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  // Times within one 30-second step share a counter: 2025-03-01T12:00:00Z is 1,740,830,400 seconds
  // and gives 58,027,680, as does 12:00:29, while 12:00:30 gives the next one.
  const std::int64_t counter = seconds / kCodeStep.count();
  SecretBuffer input(secret.size() + 8);
  std::copy(secret.begin(), secret.end(), input.data());
  for (std::size_t i = 0; i < 8; ++i) {
    // Shifting puts the lowest byte first whatever the machine's own byte order, so the hash input
    // is the same everywhere.
    input.data()[secret.size() + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(counter) >> (8 * i));
  }
  crypto::Blake3Hash h = crypto::blake3_hash(input.span());
  // The low four bits give an offset of 0 to 15, so the four bytes read end at index 18 at the
  // latest, inside the 32-byte digest. Masking the first byte with 0x7F keeps the value to 31
  // bits.
  const std::size_t offset = h[31] & 0x0F;
  const std::uint32_t value = (static_cast<std::uint32_t>(h[offset] & 0x7F) << 24) |
                              (static_cast<std::uint32_t>(h[offset + 1]) << 16) |
                              (static_cast<std::uint32_t>(h[offset + 2]) << 8) | h[offset + 3];
  secure_wipe(h.data(), h.size());
  // Zero padding keeps the code at six characters: a value of 1,234,000,042 leaves 42 and prints
  // as "000042".
  return fmt::format("{:06}", value % kCodeModulus);
}

Result<std::string> generate_alphanumeric(std::size_t length, crypto::RandomSource& random) {
  std::string out;
  out.reserve(length);
  std::array<std::uint8_t, 64> pool{};
  // Skipped bytes can leave one pool short of the length, so the pool is refilled until the text
  // is complete.
  while (out.size() < length) {
    if (auto filled = random.fill(pool); !filled) return std::unexpected(filled.error());
    for (std::uint8_t b : pool) {
      // The limit is 248, four times 62, so bytes 248 to 255 are skipped. Of the rest, 61 gives
      // '9' and 62 wraps to 'A'. The length test stops a pool from adding more characters than
      // asked.
      if (b >= kUnbiasedLimit || out.size() == length) continue;
      out += kAlphabet[b % kAlphabet.size()];
    }
  }
  secure_wipe(pool.data(), pool.size());
  return out;
}

bool is_expired(const Session& session, UtcTime now) {
  // Both comparisons are strict: a session last used exactly 900 s ago is still live.
  return now > session.last_accessed + kTokenWindow || now > session.expires_at;
}

SessionManager::SessionManager(std::filesystem::path persistence_file, const WallClock& clock,
                               crypto::RandomSource& random)
    : persistence_file_(std::move(persistence_file)), clock_(clock), random_(random) {}

void SessionManager::load() {
  auto entries = load_sessions_file(persistence_file_);
  if (!entries) return;
  for (PersistedSession& entry : *entries) {
    // The key is a copy, so the stored session keeps its own id when it is moved in. If the file
    // repeats an id, the later entry wins.
    std::string id = entry.session.session_id;
    sessions_.insert_or_assign(std::move(id), std::move(entry.session));
  }
  const UtcTime now = clock_.now();
  // Drops expired sessions from memory only; the file keeps them until the next save.
  std::erase_if(sessions_, [now](const auto& item) { return is_expired(item.second, now); });
}

Result<EstablishedSession> SessionManager::create_session(std::string_view isbn, std::uint16_t page1,
                                                          std::uint16_t page2) {
  // Drawn before anything else, so a failing random source leaves the store and its file
  // unchanged.
  auto id = generate_alphanumeric(kSessionIdLength, random_);
  if (!id) return std::unexpected(std::move(id.error()));
  const UtcTime now = clock_.now();
  std::string code;
  {
    // The secret lives only as long as it takes to compute the code.
    const SecretBuffer secret = derive_totp_secret(isbn, page1, page2);
    // Computed once and stored. validate_session compares against this stored text, so the code
    // does not change when the 30-second step passes.
    code = compute_session_code(secret.span(), now);
  }
  Session session{*id, "", code, now, now, now + kSessionLifetime, 0, now};
  sessions_.insert_or_assign(*id, std::move(session));
  save();
  return EstablishedSession{std::move(*id), std::move(code)};
}

Result<Validation> SessionManager::validate_session(std::string_view session_id, std::string_view entered) {
  kTotpValidationLine.line("Session ID: {}", session_id);
  kTotpValidationLine.line("Entered code: '{}'", debug::kMask);
  const UtcTime now = clock_.now();
  auto found = sessions_.find(std::string(session_id));
  if (found == sessions_.end() || is_expired(found->second, now)) {
    kTotpValidationLine.write("ERROR: Session not found!");
    if (found != sessions_.end()) {
      sessions_.erase(found);
      save();
    }
    // An unknown id and an expired session give the same answer: no token and no wait.
    return Validation{};
  }
  Session& session = found->second;
  kTotpValidationLine.line("Displayed code: '{}'", debug::kMask);
  // Tested before the comparison, so even the right code is turned away during a back-off, and
  // such a try does not count as a failure.
  if (now < session.next_attempt_at) {
    const auto remaining = std::chrono::floor<std::chrono::seconds>(session.next_attempt_at - now).count();
    kTotpValidationLine.line("Backoff active: {} seconds remaining", remaining);
    return Validation{std::nullopt, static_cast<std::uint64_t>(remaining)};
  }
  const bool match = texts_equal(entered, session.displayed_totp_code);
  kTotpValidationLine.line("Codes match: {}", match);
  if (!match) {
    // The index is the number of failures before this one: the first wrong code costs 0 s, the
    // second 2 s, and the sixth and later ones 300 s.
    const auto delay = kBackoff[std::min<std::size_t>(session.failed_attempts, kBackoff.size() - 1)];
    session.failed_attempts += 1;
    session.next_attempt_at = now + delay;
    save();
    return Validation{std::nullopt, static_cast<std::uint64_t>(delay.count())};
  }
  kTotpValidationLine.write("SUCCESS! Codes match");
  // Drawn before the session is touched, so a failure here leaves its old token and counters as
  // they were.
  auto token = generate_alphanumeric(kSessionTokenLength, random_);
  if (!token) return std::unexpected(std::move(token.error()));
  // Overwrites any earlier token, which get_valid_session then refuses.
  session.session_token = *token;
  session.failed_attempts = 0;
  // Restarts the 900 s idle window; expires_at stays put, so use cannot stretch the session past
  // its hour.
  session.last_accessed = now;
  save();
  log_info("TOTP validated successfully for session {}", session_id);
  return Validation{std::move(*token), 0};
}

std::optional<Session> SessionManager::get_valid_session(std::string_view session_id, std::string_view token) {
  const UtcTime now = clock_.now();
  auto found = sessions_.find(std::string(session_id));
  if (found == sessions_.end()) return std::nullopt;
  Session& session = found->second;
  // Without the empty check, an empty token would match a session that has not earned one. A
  // mismatch returns before the expiry test, so a wrong token neither removes nor renews a
  // session.
  if (session.session_token.empty() || !texts_equal(session.session_token, token)) return std::nullopt;
  if (is_expired(session, now)) {
    // Erasing ends the life of the object that session refers to, so nothing may use it after
    // this.
    sessions_.erase(found);
    save();
    return std::nullopt;
  }
  session.last_accessed = now;
  save();
  // Returns a copy, which later changes to the store do not reach.
  return session;
}

void SessionManager::remove_session(std::string_view session_id) {
  auto found = sessions_.find(std::string(session_id));
  if (found == sessions_.end()) return;
  sessions_.erase(found);
  save();
}

void SessionManager::remove_expired() {
  const UtcTime now = clock_.now();
  // The file is rewritten only when at least one session was dropped.
  if (std::erase_if(sessions_, [now](const auto& item) { return is_expired(item.second, now); }) > 0) save();
}

std::vector<PersistedSession> SessionManager::collect_live_sessions() const {
  std::vector<PersistedSession> entries;
  entries.reserve(sessions_.size());
  // Entries follow the hash map's order, so their order in the file carries no meaning.
  for (const auto& [id, session] : sessions_) entries.push_back(PersistedSession{session, {}});
  return entries;
}

void SessionManager::save() const {
  // A failed save is silent by design: the store in memory is current and the next change saves it again.
  (void)save_sessions_file(persistence_file_, collect_live_sessions());
}

}  // namespace hollistern::host
