// Site passwords: derived again at every request from the master seed, the site's derivation
// domain, the username and a counter, and shaped to the site's rules. Nothing here is stored;
// the same inputs always give the same password.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"
#include "storage/enclave_storage.h"

namespace hollistern::enclave {

// What a password must look like: its length and which character classes it draws from. Upper,
// lower and digit each make one character of the class mandatory; symbols adds the symbols to
// the alphabet and makes one of them mandatory.
struct PasswordRules {
  std::size_t length = 0;
  bool upper = true;
  bool lower = true;
  bool digit = true;
  bool symbols = true;
};

// The character classes, without the look-alikes l, o, I, O, 0 and 1.
inline constexpr std::string_view kLowerCaseSet = "abcdefghijkmnpqrstuvwxyz";
inline constexpr std::string_view kUpperCaseSet = "ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::string_view kDigitSet = "23456789";
inline constexpr std::string_view kSymbolSet = "!@#$%^&*";

// One draw of a byte picks fairly among at most 256 positions when shuffling.
constexpr std::size_t kMaxPasswordLength = 256;

// Turns a 32-byte site key into a password of `rules.length` ASCII characters: the mandatory
// characters first, then free characters from the whole alphabet, then a Fisher-Yates shuffle,
// every choice taken by rejection sampling from BLAKE3's extendable output of the site key. Uses
// nothing but its arguments. Fails with "policy_encode_v2: length must be > 0",
// "policy_encode_v2: length {} less than mandatory class count {}" or, past kMaxPasswordLength,
// "policy_encode_v2: length {} above maximum 256".
Result<SecretBuffer> policy_encode_v2(crypto::ByteView site_key, const PasswordRules& rules);

namespace storage {

// The failure text of a derivation without a live daemon session (kind SessionLocked); the
// dispatcher answers it with SessionExpired.
inline constexpr char kSessionLocked[] = "SESSION_LOCKED";

// A single-sign-on provider whose own sign-in page has fixed password rules.
struct SignInProvider {
  std::string_view name;  // a label only
  std::string_view domain;
  std::size_t max_length;
  bool upper, lower, digit, symbols;
};

inline constexpr std::array<SignInProvider, 6> kSignInProviders{{
    {"Google", "google.com", 100, true, true, true, true},
    {"Apple", "apple.com", 256, true, true, true, true},
    {"Microsoft", "live.com", 256, true, true, true, true},
    {"GitHub", "github.com", 72, true, true, true, true},
    {"Amazon", "amazon.com", 1024, true, true, true, true},
    {"Facebook", "facebook.com", 500, true, true, true, true},
}};

// Long enough for any site and within every provider's maximum.
constexpr std::size_t kProviderPasswordLength = 20;

// The password of `username` at `site` for `counter`, derived for site_key::derivation_domain of
// `site`. Probes the storage tier at every call. In
// the TPM tier the TPM session time must be under the session timeout old and the seed is
// unsealed anew from "master_seed.tpm" (its "TPM unwrap: {}" texts are passed on); in the memory
// tiers an idle time at or past the timeout locks the session. Without a live session, or when
// the session was locked or lapsed while the seed was in use, it fails with kSessionLocked. A
// derivation refreshes the session (the TPM session time or the seed's activity, and the session
// key's time). The rules are a provider's fixed ones, else the set-up's length and the site record
// stored under "domain#id" (id: the username's registry id), or else under the domain. Set-up data
// that cannot be read is never replaced by default rules: when it lapsed with the session key the
// session is locked and the result is kSessionLocked, otherwise "Cannot read the set-up data for
// the password rules: {cause}". Takes the storage's locks one at a time; never logs.
Result<SecretBuffer> generate_password_v2(EnclaveStorage& storage, std::string_view site, std::string_view username,
                                          std::uint32_t counter);

}  // namespace storage
}  // namespace hollistern::enclave
