// Installation and set-up commands over the set-up module.
#include "dispatch/installation_commands.h"

#include "setup/extensions.h"
#include "setup/markers.h"
#include "setup/native_host.h"
#include "setup/reset.h"
#include "setup/resources.h"
#include "setup/signing_key.h"
#include "setup/upgrade.h"
#include "setup/user_services.h"

namespace hollistern::app::dispatch {
namespace {

// Turns an optional path into optional text. An absent path stays nullopt instead of becoming an
// empty string, so the page can tell "no copy" from a path.
std::optional<std::string> display(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return setup::path_display_text(*path);
}

}  // namespace

// Only the full-reset answer touches the shared allowance; "verify" and "none" leave the flag as
// it was, so an allowance once given is not withdrawn here. The flag is stored before the answer
// is returned, so a reset the page requests on seeing "full_reset" already finds it set.
Result<std::string> consume_reset_flag(const Call& call) {
  const std::string_view answer = setup::consume_reset_flag(*call.app.identity_check);
  if (answer == setup::kFullResetAnswer) call.app.reset_allowance->full_reset_flag.store(true);
  return std::string(answer);
}

// Answers success whatever the removal did; a caller that must know the outcome asks
// vault_marker_exists afterwards.
Status clear_vault_marker(const Call&) {
  setup::delete_vault_marker();
  return {};
}

Result<bool> vault_marker_exists(const Call&) { return setup::vault_marker_exists(); }

Result<std::string> rotate_signing_key(const Call&) { return setup::generate_signing_keypair(); }

Result<bool> is_first_run(const Call&) { return setup::is_first_run(); }

Result<bool> needs_upgrade(const Call&) { return setup::needs_upgrade(); }

Status mark_setup_complete(const Call&) { return setup::mark_setup_complete(); }

Result<setup::PreviousInstallation> detect_previous_installation(const Call&) {
  return setup::detect_previous_installation();
}

Result<std::vector<std::string>> remove_previous_installation(const Call&) {
  return setup::remove_previous_installation();
}

// Takes the host from the same installed_host_sources as install_native_host, so an upgrade and an
// explicit install share one origin.
Status silent_setup_upgrade(const Call&) { return setup::silent_setup_upgrade(setup::installed_host_sources()); }

Result<setup::wire::SetupStatus> get_setup_status(const Call&) { return setup::to_wire(setup::get_setup_status()); }

Result<std::string> install_native_host(const Call&) {
  auto installed = setup::install_native_host(setup::installed_host_sources());
  // The error goes to the page unchanged, and the path is dereferenced only past this check.
  if (!installed) return std::unexpected(std::move(installed.error()));
  return setup::path_display_text(*installed);
}

Status setup_browser_manifest(const Call&, Text browser_type, Text extension_id) {
  return setup::setup_browser_manifest_for(browser_type, extension_id);
}

Result<ExtractedExtensions> extract_extensions(const Call&) {
  auto copied = setup::extract_extensions(setup::resource_dir());
  if (!copied) return std::unexpected(std::move(copied.error()));
  // Each browser's path is converted on its own, so a successful answer may hold one path and lack
  // the other.
  return ExtractedExtensions{display(copied->chrome), display(copied->firefox)};
}

Status open_extensions_folder(const Call&) { return setup::open_extensions_folder(); }

Status install_services(const Call&) { return setup::install_systemd_services(setup::installed_service_sources()); }

Result<std::optional<std::string>> cleanup_appimage(const Call&) { return setup::cleanup_appimage(); }

Status reset_to_initialization(const Call& call) {
  // The check precedes the set-up module's reset, so a refused call has started none of its steps.
  if (!setup::reset_allowed(call.app)) return fail(std::string(kSessionLockedRefusal));
  return setup::reset_to_initialization(call.app);
}

}  // namespace hollistern::app::dispatch
