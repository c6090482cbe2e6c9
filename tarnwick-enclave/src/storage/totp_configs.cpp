// The TOTP configurations inside the site-metadata store, and the codes computed from them.
#include "storage/totp_configs.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "hollistern/secret_buffer.h"
#include "storage/site_metadata.h"
#include "totp.h"

namespace hollistern::enclave::storage {
namespace {

// Keeps TOTP configurations inside the per-site metadata records and computes codes from them.
// Adding and removing work in two steps: the record is edited under the store's lock, then the
// whole metadata store is saved once that lock is gone. The lookups and the listing copy what they
// need under the lock, and code generation builds on such a copy together with the storage clock.
constexpr std::uint64_t kMillisPerSecond = 1000;

}  // namespace

Status add_totp_config(EnclaveStorage& storage, std::string_view site, std::string_view username, TotpConfig config) {
  // A configuration that can never give a code is refused now, in the words the code would use.
  if (auto digits = totp::check_digits(config.digits); !digits) return digits;
  if (auto period = totp::check_period(config.period); !period) return period;

  auto stored = update_site_metadata(
      storage, site,
      [&](SiteMetadata& record) {
        auto& configs = record.totp_configs;
        // Looked up before the limit is tested, so a site already holding ten configurations can
        // still replace one of them; only an eleventh username is turned away.
        auto existing = configs.find(std::string(username));
        if (existing != configs.end()) {
          existing->second = std::move(config);
          return true;
        }
        if (configs.size() >= kMaxTotpConfigsPerSite) return false;
        configs.emplace(std::string(username), std::move(config));
        return true;
      },
      SiteLimit::NotApplied);
  // Two layers of result: the outer error means the record could not be updated, while an inner
  // false comes from the lambda and means the site is full. Neither reaches the save.
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return fail(fmt::format(kTotpLimitReached, kMaxTotpConfigsPerSite));
  return save_site_metadata(storage);
}

std::optional<TotpConfig> get_totp_config(EnclaveStorage& storage, std::string_view site, std::string_view username) {
  auto store = storage.site_metadata.lock();
  auto record = store->find(std::string(site));
  if (record == store->end()) return std::nullopt;
  auto config = record->second.totp_configs.find(std::string(username));
  if (config == record->second.totp_configs.end()) return std::nullopt;
  // The copy is made before the lock is released, so the caller never holds a reference into the
  // store.
  return config->second;
}

bool has_totp_config(EnclaveStorage& storage, std::string_view site, std::string_view username) {
  auto store = storage.site_metadata.lock();
  auto record = store->find(std::string(site));
  return record != store->end() && record->second.totp_configs.contains(std::string(username));
}

Result<std::optional<SecretString>> get_totp_code(EnclaveStorage& storage, std::string_view site,
                                                  std::string_view username) {
  const std::optional<TotpConfig> config = get_totp_config(storage, site, username);
  // No configuration is a success with an empty value, which callers must tell apart from an
  // error.
  if (!config) return std::nullopt;
  // Integer division drops the partial second: 59999 ms gives 59.
  const std::uint64_t unix_seconds = storage.clock.unix_millis() / kMillisPerSecond;
  auto code = totp::totp_code(*config, unix_seconds);
  if (!code) return fail_composed(kTotpGenerateContext, code.error());
  return std::optional<SecretString>(std::move(*code));
}

std::vector<TotpAccount> list_totp_accounts(EnclaveStorage& storage) {
  std::vector<TotpAccount> accounts;
  auto store = storage.site_metadata.lock();
  for (const auto& [site, record] : *store) {
    for (const auto& [username, config] : record.totp_configs) {
      accounts.push_back(
          {site, username, config.issuer, config.account, config.digits, config.period, config.algorithm});
    }
  }
  return accounts;
}

Status remove_totp_config(EnclaveStorage& storage, std::string_view site, std::string_view username) {
  {
    // The inner block ends the lock before the save; the iterator and reference into the store
    // must not outlive it.
    auto store = storage.site_metadata.lock();
    auto record = store->find(std::string(site));
    if (record == store->end()) return {};
    auto& configs = record->second.totp_configs;
    configs.erase(std::string(username));
  }
  return save_site_metadata(storage);
}

}  // namespace hollistern::enclave::storage
