// The page commands of the application's own files and key that come with the vault: the vault
// marker, the one-time launch flags, and the rotation of the device signing key.
#pragma once

#include "dispatch/command.h"

namespace hollistern::app::dispatch {

// "verify", "full_reset" or "none"; never fails. Once "verify" was answered it stays the answer
// until the identity check succeeds or a reset runs.
Result<std::string> consume_reset_flag(const Call& call);
// Removes the vault marker; never fails.
Status clear_vault_marker(const Call& call);
Result<bool> vault_marker_exists(const Call& call);
// A new random signing key in place of the old one; its public key as 64 hex digits.
Result<std::string> rotate_signing_key(const Call& call);

}  // namespace hollistern::app::dispatch
