// The session-key wrap over the shared KEM sealing; it differs from the daemon's version-2 blob only
// in its key-derivation text and in having no salt (the application holds no storage key).
#include "hollistern/crypto/session_wrap.h"

#include <string_view>
#include <utility>

#include "hollistern/crypto/kem_seal.h"

namespace hollistern::crypto {
namespace {

constexpr std::string_view kSessionWrapInfo = "hollistern session key wrap";
constexpr std::string_view kBadSessionKeySize = "Session key must be 32 bytes";
static_assert(kSessionKeySize == 32, "kBadSessionKeySize names the size");

}  // namespace

Result<Bytes> wrap_session_key(ByteView session_key, ByteView app_public_key, RandomSource& random) {
  if (session_key.size() != kSessionKeySize) return fail(std::string(kBadSessionKeySize));
  return kem_seal(app_public_key, {}, kSessionWrapInfo, session_key, random);
}

Result<UnwrappedSession> unwrap_session_key(ByteView app_secret_key, ByteView kem_ct) {
  auto opened = kem_open(app_secret_key, {}, kSessionWrapInfo, kem_ct);
  if (!opened) return std::unexpected(opened.error());
  if (opened->plaintext.size() != kSessionKeySize) return fail(std::string(kBadSessionKeySize));
  return UnwrappedSession{std::move(opened->plaintext), std::move(opened->shared_secret)};
}

}  // namespace hollistern::crypto
