// Password counters: one per site and username, kept in the site's record. A site password is
// derived with its counter, so rotating the counter changes the password; the derivation never reads
// these counters itself (the caller fetches one and passes it along).
#pragma once

#include <cstdint>
#include <string_view>

#include "hollistern/error.h"
#include "storage/enclave_storage.h"

namespace hollistern::enclave::storage {

inline constexpr char kCounterOverflow[] = "Counter overflow for site: {}";

// Site and username are keys exactly as sent: compared byte for byte, never trimmed, lower-cased
// or reduced to a domain. Each function holds the site-metadata lock for its whole run and takes
// no other lock; none saves the store.

// The username's counter at `site`, 0 when the site has no record or the username no counter.
std::uint32_t get_password_counter(EnclaveStorage& storage, std::string_view site, std::string_view username);

// Raises the counter by one (a missing counter becomes 1) and returns the new value. A new site
// gets an empty record, refused with "Site limit reached (500)" once 500 records exist; a counter
// at 2^32-1 fails with "Counter overflow for site: {site}". A failure changes nothing.
Result<std::uint32_t> rotate_password_counter(EnclaveStorage& storage, std::string_view site,
                                              std::string_view username);

// Sets the username's counter to 0 when the site has a record (adding the username when missing);
// a site without a record is left without one. Returns the counter now stored, 0.
std::uint32_t reset_password_counter(EnclaveStorage& storage, std::string_view site, std::string_view username);

}  // namespace hollistern::enclave::storage
