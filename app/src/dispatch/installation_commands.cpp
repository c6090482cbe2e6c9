// Marker, launch flag and signing key commands over the set-up module.
#include "dispatch/installation_commands.h"

#include "setup/markers.h"
#include "setup/signing_key.h"

namespace hollistern::app::dispatch {

Result<std::string> consume_reset_flag(const Call& call) {
  return std::string(setup::consume_reset_flag(*call.app.identity_check));
}

Status clear_vault_marker(const Call&) {
  setup::delete_vault_marker();
  return {};
}

Result<bool> vault_marker_exists(const Call&) { return setup::vault_marker_exists(); }

Result<std::string> rotate_signing_key(const Call&) { return setup::generate_signing_keypair(); }

}  // namespace hollistern::app::dispatch
