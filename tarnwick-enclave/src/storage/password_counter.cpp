// Password counters inside the site-metadata records.
#include "storage/password_counter.h"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "storage/site_metadata.h"

namespace hollistern::enclave::storage {

// Works on the counters inside the site records. The read and the reset lock the store themselves
// and look up without creating a record; the rotation leaves locking, record creation and the site
// limit to update_site_metadata.
std::uint32_t get_password_counter(EnclaveStorage& storage, std::string_view site, std::string_view username) {
  auto store = storage.site_metadata.lock();
  const auto record = store->find(std::string(site));
  if (record == store->end()) return 0;
  const auto& counters = record->second.password_counters;
  const auto counter = counters.find(std::string(username));
  return counter == counters.end() ? 0 : counter->second;
}

Result<std::uint32_t> rotate_password_counter(EnclaveStorage& storage, std::string_view site,
                                              std::string_view username) {
  auto rotated = update_site_metadata(storage, site, [&](SiteMetadata& record) -> Result<std::uint32_t> {
    // A missing username is inserted at 0, so its first rotation returns 1.
    std::uint32_t& counter = record.password_counters[std::string(username)];
    // Wrapping to 0 would hand out a password the site has already seen.
    if (counter == std::numeric_limits<std::uint32_t>::max()) return fail(fmt::format(kCounterOverflow, site));
    return ++counter;
  });
  if (!rotated) return std::unexpected(rotated.error());
  // Results are nested here: the outer one failed only if the site limit refused a new record,
  // while the inner one, returned now, holds the new count or the overflow error.
  return *rotated;
}

std::uint32_t reset_password_counter(EnclaveStorage& storage, std::string_view site, std::string_view username) {
  auto store = storage.site_metadata.lock();
  const auto record = store->find(std::string(site));
  if (record != store->end()) record->second.password_counters[std::string(username)] = 0;
  return 0;
}

}  // namespace hollistern::enclave::storage
