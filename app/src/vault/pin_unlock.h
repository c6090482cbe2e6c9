// The PIN unlock of both sessions, the application's and the daemon's, which the page's command and
// the browser bridge's request share, so that they share one lockout too.
#pragma once

#include "core/app_context.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::app::vault {

// True only when the application and the daemon are both unlocked. The PIN goes through the one PIN
// check with its lockout (the blocked and cooldown texts, a wrong PIN counted and answered false, a
// right one emptying the record; a PIN that cannot be checked answers an error of kind PinError). A
// right PIN unlocks the application, then the daemon with the same PIN; any failure of the daemon
// step (unreachable, poisoned lock, refusal) locks the application again and answers the daemon
// step's text. Blocks for an Argon2id run, the key store and one daemon exchange.
Result<bool> unlock_with_pin(const AppContext& app, const SecretBuffer& pin);

}  // namespace hollistern::app::vault
