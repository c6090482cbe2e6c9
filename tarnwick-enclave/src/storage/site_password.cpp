// Site-password derivation: the site's derivation domain, the session check that yields the master
// seed (unsealed by the TPM or held in memory), HKDF to a site key, the site's rules, and the
// encoding of the site key into a password.
#include "storage/site_password.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "hollistern/crypto/blake3.h"
#include "hollistern/crypto/hkdf.h"
#include "hollistern/site_key.h"
#include "hollistern/text.h"
#include "storage/tier.h"
#include "storage/tpm.h"

namespace hollistern::enclave {
namespace {

constexpr char kLengthZeroText[] = "policy_encode_v2: length must be > 0";
constexpr char kBelowMandatoryText[] = "policy_encode_v2: length {} less than mandatory class count {}";
constexpr char kAboveMaximumText[] = "policy_encode_v2: length {} above maximum {}";

// A byte takes 256 values; a pick among n keeps only bytes below the largest multiple of n.
constexpr std::size_t kByteValues = 256;
// Output for a 20-character password in one go as a rule (a little over one byte per character
// for its choice and one for its shuffle); longer ones double it as often as they need.
constexpr std::size_t kFirstStreamBlock = 64;

// BLAKE3's extendable output of the site key, read from its start one byte at a time. The output
// is computed in blocks that double when used up (a longer output begins with the shorter one)
// and is wiped when replaced or released, since it decides every character of the password.
class KeyStream {
 public:
  explicit KeyStream(crypto::ByteView key) : key_(key) {}
  KeyStream(const KeyStream&) = delete;
  KeyStream& operator=(const KeyStream&) = delete;
  ~KeyStream() { wipe(); }

  // A fair pick among `n` (1 to 256) by rejection sampling.
  std::size_t pick(std::size_t n) {
    const std::size_t limit = kByteValues - kByteValues % n;
    for (;;) {
      const std::uint8_t byte = next();
      if (byte < limit) return byte % n;
    }
  }

 private:
  std::uint8_t next() {
    if (position_ == block_.size()) {
      const std::size_t size = block_.empty() ? kFirstStreamBlock : 2 * block_.size();
      wipe();
      block_ = crypto::blake3_xof(key_, size);
    }
    return block_[position_++];
  }
  void wipe() { secure_wipe(block_.data(), block_.size()); }

  crypto::ByteView key_;
  crypto::Bytes block_;
  std::size_t position_ = 0;
};

}  // namespace

Result<SecretBuffer> policy_encode_v2(crypto::ByteView site_key, const PasswordRules& rules) {
  const std::size_t mandatory = std::size_t{rules.upper} + rules.lower + rules.digit + rules.symbols;
  if (rules.length == 0) return fail(kLengthZeroText);
  if (rules.length < mandatory) return fail(fmt::format(kBelowMandatoryText, rules.length, mandatory));
  if (rules.length > kMaxPasswordLength) {
    return fail(fmt::format(kAboveMaximumText, rules.length, kMaxPasswordLength));
  }

  KeyStream stream(site_key);
  SecretBuffer password(rules.length);
  std::size_t filled = 0;
  auto append_from = [&](std::string_view set) {
    password.data()[filled++] = static_cast<std::uint8_t>(set[stream.pick(set.size())]);
  };

  if (rules.lower) append_from(kLowerCaseSet);
  if (rules.upper) append_from(kUpperCaseSet);
  if (rules.digit) append_from(kDigitSet);
  if (rules.symbols) append_from(kSymbolSet);

  std::string alphabet = fmt::format("{}{}{}", kLowerCaseSet, kUpperCaseSet, kDigitSet);
  if (rules.symbols) alphabet += kSymbolSet;
  while (filled < rules.length) append_from(alphabet);

  // Fisher-Yates from the end, so the mandatory characters land where the site key puts them.
  for (std::size_t n = rules.length; n >= 2; --n) std::swap(password.data()[n - 1], password.data()[stream.pick(n)]);
  return password;
}

namespace storage {
namespace {

constexpr char kDerivationTemplate[] = "hollistern-v1|password|{}|{}|v{}";
constexpr char kRulesKeyTemplate[] = "{}#{}";
constexpr char kSetupDataUnreadable[] = "Cannot read the set-up data for the password rules";
// HKDF's output: one SHA-256 block.
constexpr std::size_t kSiteKeySize = 32;

// Whether the session of `tier` is open at `now`. A memory-tier session idle for the timeout is
// locked here; an old TPM session is only refused (nothing is cleared). Call with the master-seed
// lock held.
bool session_open(MasterSeedState& held, StorageTier tier, TimePoint now) {
  if (tier == StorageTier::Tpm2) {
    return held.tpm_session_time && now - *held.tpm_session_time < held.session_timeout;
  }
  if (now - held.master_seed_activity >= held.session_timeout) {
    lock_session(held);
    return false;
  }
  return held.master_seed_v2.has_value();
}

// The master seed of an open session: copied from memory, or in the TPM tier unsealed anew (outside
// the lock: the TPM is slow and needs no lock of ours).
Result<SecretBuffer> live_master_seed(EnclaveStorage& storage, StorageTier tier) {
  {
    auto held = storage.master_seed.lock();
    if (!session_open(*held, tier, storage.clock.now())) return fail(ErrorKind::SessionLocked, kSessionLocked);
    if (tier != StorageTier::Tpm2) return held->master_seed_v2->clone();
  }
  return unseal_master_seed();
}

// A derivation counts as activity: it restarts the session's timeout, and the session key's so the
// set-up data does not lapse first. Only a session still open is refreshed: one that was locked or
// lapsed while the seed was in use stays so, and false tells the derivation to report it.
bool refresh_session(EnclaveStorage& storage, StorageTier tier) {
  {
    auto held = storage.master_seed.lock();
    const TimePoint now = storage.clock.now();
    if (!session_open(*held, tier, now)) return false;
    if (tier == StorageTier::Tpm2) {
      held->tpm_session_time = now;
    } else {
      held->master_seed_activity = now;
    }
  }
  touch_session_activity(storage.session, storage.clock);
  return true;
}

// The set-up's default length. The seed was derived from this set-up data, so a derivation that
// cannot read it has no rules to shape the password by and fails; set-up data that lapsed with its
// session key ends the session like an idle one.
Result<std::size_t> setup_password_length(EnclaveStorage& storage) {
  auto data = passphrase_data(storage);
  if (data) return std::size_t{data->password_length};
  if (data.error().is(ErrorKind::SessionExpired)) {
    lock_session(storage);
    return fail(ErrorKind::SessionLocked, kSessionLocked);
  }
  return fail_composed(kSetupDataUnreadable, data.error());
}

std::optional<std::uint8_t> registry_id(EnclaveStorage& storage, std::string_view username) {
  auto registry = storage.username_registry.lock();
  for (const auto& [id, name] : *registry) {
    if (name == username) return id;
  }
  return std::nullopt;
}

Result<PasswordRules> site_rules(EnclaveStorage& storage, const std::string& domain, std::string_view username) {
  for (const SignInProvider& provider : kSignInProviders) {
    if (domain == provider.domain) {
      return PasswordRules{std::min(provider.max_length, kProviderPasswordLength), provider.upper, provider.lower,
                           provider.digit, provider.symbols};
    }
  }
  auto length = setup_password_length(storage);
  if (!length) return std::unexpected(length.error());
  PasswordRules rules{.length = *length};

  // The page stores a site's rules per username; a record under the bare domain applies to all.
  const std::optional<std::uint8_t> id = registry_id(storage, username);
  auto store = storage.site_metadata.lock();
  auto found = id ? store->find(fmt::format(kRulesKeyTemplate, domain, unsigned{*id})) : store->end();
  if (found == store->end()) found = store->find(domain);
  if (found != store->end()) {
    const SiteMetadata& record = found->second;
    if (record.length_override) rules.length = *record.length_override;
    if (record.allowed_symbols && record.allowed_symbols->empty()) rules.symbols = false;
  }
  return rules;
}

}  // namespace

Result<SecretBuffer> generate_password_v2(EnclaveStorage& storage, std::string_view site, std::string_view username,
                                          std::uint32_t counter) {
  const StorageTier tier = probe_storage_tier();
  // Already lower case: lower-casing is idempotent, so the domain is used as it is below.
  const std::string domain = site_key::derivation_domain(site);

  Result<SecretBuffer> key;
  {
    auto seed = live_master_seed(storage, tier);
    if (!seed) return std::unexpected(seed.error());
    const std::string input = fmt::format(kDerivationTemplate, domain, text::to_lower_unicode(username), counter);
    key = crypto::hkdf_sha256({}, seed->span(), crypto::bytes_of(input), kSiteKeySize);
  }  // the seed copy is wiped here
  if (!key) return std::unexpected(key.error());

  if (!refresh_session(storage, tier)) return fail(ErrorKind::SessionLocked, kSessionLocked);
  auto rules = site_rules(storage, domain, username);
  if (!rules) return std::unexpected(rules.error());
  return policy_encode_v2(key->span(), *rules);
}

}  // namespace storage
}  // namespace hollistern::enclave
