// The user's TOTP accounts: one configuration per site and username, kept inside the site's
// metadata record (so they are saved and loaded with it), and the codes computed for them inside the
// daemon. Secrets enter only through add_totp_config; the account listing carries none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hollistern/error.h"
#include "storage/enclave_storage.h"
#include "types/records.h"

namespace hollistern::enclave::storage {

// All usernames of one site together; keeps a site's record, and the store saved with it, small.
constexpr std::size_t kMaxTotpConfigsPerSite = 10;

inline constexpr char kTotpLimitReached[] = "TOTP limit per site reached ({})";
// The context of every failure to compute a code, in front of the TOTP error's text.
inline constexpr char kTotpGenerateContext[] = "Failed to generate TOTP";

// Stores `config` as the configuration of `username` at `site` (both compared byte for byte, never
// reduced), replacing an older one of the same username, then saves the site metadata.
// A site without a record gets an empty one. Fails, storing nothing, with
// "Invalid TOTP digits: {} (expected 6-8)" for digits outside 6-8, "Invalid TOTP period: 0", with "TOTP limit per site
// reached (10)" when the site already holds ten configurations and `username` is not one of them, or with "Site limit
// reached (500)" for a new site at the site limit. A failed save is returned as the save's error; the change stays in
// memory and goes out with the next save. Takes the store's lock for the change only, never while saving.
Status add_totp_config(EnclaveStorage& storage, std::string_view site, std::string_view username, TotpConfig config);

// A copy of the configuration of `username` at `site` (its secret wipes itself), or nothing. Takes
// the store's lock.
std::optional<TotpConfig> get_totp_config(EnclaveStorage& storage, std::string_view site, std::string_view username);

// Whether `username` at `site` has a configuration. Takes the store's lock.
bool has_totp_config(EnclaveStorage& storage, std::string_view site, std::string_view username);

// The current code of `username` at `site` (at the storage clock's wall-clock time, in whole
// seconds), or nothing without a configuration. Fails with "Failed to generate TOTP: {}" around the
// TOTP error's text when the stored configuration cannot make codes (digits outside 6-8, period 0).
// Computes on a copy, outside the store's lock.
Result<std::optional<SecretString>> get_totp_code(EnclaveStorage& storage, std::string_view site,
                                                  std::string_view username);

// One entry, without secret, for every configuration of every site: by site, then by username, in
// byte order. Takes the store's lock.
std::vector<TotpAccount> list_totp_accounts(EnclaveStorage& storage);

// Removes the configuration of `username` at `site`, then saves the site metadata. The
// site's record stays, even when it holds no configuration any more. A site without a record is a
// success that saves nothing; a missing username is a success that still saves. A failed save is
// returned as the save's error; the removal stays in memory. Never holds the lock while saving.
Status remove_totp_config(EnclaveStorage& storage, std::string_view site, std::string_view username);

}  // namespace hollistern::enclave::storage
