// The page commands of site passwords: derive a site's password for a username and a counter, and
// read, rotate or reset the counter. Site and username reach the daemon as the page sent them. The
// daemon's refusals are its message alone (among them "SESSION_LOCKED" when its session lapsed).
#pragma once

#include "dispatch/command.h"

namespace hollistern::app::dispatch {

Result<SecretBuffer> generate_password_v2(const Call& call, Text site, Text username, U32 counter);
// 0 for a pair the daemon has no counter for; a failure is an error, never 0.
Result<std::uint32_t> get_password_counter(const Call& call, Text site, Text username);
// Null; the daemon's counter after the reset is not passed on.
Status reset_password(const Call& call, Text site, Text username);
// The counter after the rotation.
Result<std::uint32_t> rotate_password(const Call& call, Text site, Text username);

}  // namespace hollistern::app::dispatch
