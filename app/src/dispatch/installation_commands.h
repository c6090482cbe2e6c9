// The page commands of installation and set-up: the vault marker, the one-time launch flags, the
// signing key's rotation, the installation's status and steps (host, manifests, extension packages,
// user services, upgrade, earlier installation) and the reset to initialization.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dispatch/command.h"
#include "setup/setup_marker.h"
#include "setup/setup_status.h"

namespace hollistern::app::dispatch {

// "verify", "full_reset" or "none"; never fails. Once "verify" was answered it stays the answer
// until the identity check succeeds or a reset runs. A "full_reset" answer allows this run's reset.
Result<std::string> consume_reset_flag(const Call& call);
// Removes the vault marker; never fails.
Status clear_vault_marker(const Call& call);
Result<bool> vault_marker_exists(const Call& call);
// A new random signing key in place of the old one; its public key as 64 hex digits.
Result<std::string> rotate_signing_key(const Call& call);

Result<bool> is_first_run(const Call& call);
Result<bool> needs_upgrade(const Call& call);
Status mark_setup_complete(const Call& call);
Result<setup::PreviousInstallation> detect_previous_installation(const Call& call);
Result<std::vector<std::string>> remove_previous_installation(const Call& call);
Status silent_setup_upgrade(const Call& call);
// Fails with "path contains invalid UTF-8 characters" when a path in it is not UTF-8.
Result<setup::wire::SetupStatus> get_setup_status(const Call& call);
// The installed host's path.
Result<std::string> install_native_host(const Call& call);
Status setup_browser_manifest(const Call& call, Text browser_type, Text extension_id);

struct ExtractedExtensions {
  std::optional<std::string> chrome_extension_path;
  std::optional<std::string> firefox_extension_path;
  HOLLISTERN_JSON(ExtractedExtensions, chrome_extension_path, firefox_extension_path)
};
Result<ExtractedExtensions> extract_extensions(const Call& call);
Status open_extensions_folder(const Call& call);
Status install_services(const Call& call);
// The removed image's path, or null when nothing was removed.
Result<std::optional<std::string>> cleanup_appimage(const Call& call);

// Refused with "Session is locked. Please unlock first." while the application is locked, unless a
// launch flag of this run asked for it, the identity check failed three times, or the stored answers
// could not be read in this run.
Status reset_to_initialization(const Call& call);

}  // namespace hollistern::app::dispatch
