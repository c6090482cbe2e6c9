// The user services: the daemon copied out of the application's image and run by the systemd user
// manager with readiness notification, the application started from its single-file image once the
// daemon is ready; and the removal of a downloaded image that is no longer needed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hollistern/error.h"

namespace hollistern::app::setup {

inline constexpr std::string_view kNotRunningFromImage =
    "Not running from an AppImage ($APPIMAGE not set). Launch Hollistern from the downloaded .AppImage file.";
// A daemon far larger than any build of ours is not read into memory to be hashed.
inline constexpr std::size_t kMaxDaemonBytes = 512 * 1024 * 1024;

// `path` as an ExecStart= program: as it is when it holds only letters, digits and "/._-+,:@~", else
// in double quotes with "\\", "\"", "%%" and "$$" for the characters systemd would read otherwise.
// Fails with "Cannot use {} in a unit file" for a path that is not absolute or holds a control
// character, which could end the line and add a directive.
Result<std::string> exec_start_path(std::string_view path);
// The path an ExecStart= value names, its quoting and escapes undone.
std::string unescape_exec_start(std::string_view value);

// The two unit files for an installed daemon at `daemon` and an image at `image`.
Result<std::string> daemon_unit_text(std::string_view daemon);
Result<std::string> app_unit_text(std::string_view image);

// Where the image's daemon is and which daemon may be installed.
struct ServiceSources {
  // The directory that holds the image's daemon: the running executable's directory.
  std::optional<std::filesystem::path> image_dir;
  // The SHA-256 (64 lower-case hex digits) of the daemon this build made.
  std::string expected_daemon_digest;
};
// The application's own: its executable's directory and the recorded daemon digest.
ServiceSources installed_service_sources();

// Copies the image's daemon (only when its digest is the expected one) into the local bin directory
// through a temporary file and a rename, writes both units, enables lingering when $USER is set
// (outcome ignored) and has "systemctl --user" reload, enable and start both units, stopping at the
// first failure; nothing done before a failure is undone. Fails with kNotRunningFromImage,
// "Cannot determine executable directory", "Enclave binary not found inside AppImage at {}",
// "Enclave binary at {} failed its integrity check", "Cannot determine ~/.local/bin", "Cannot create
// {}: {}", "Failed to copy enclave to {}: {}", "Failed to chmod enclave: {}", "Cannot determine home
// directory", "Cannot create systemd user dir: {}", "Cannot use {} in a unit file", "Failed to write
// {unit}: {}", "systemctl error: {}" or "systemctl --user {args} failed (exit Some(n))" / "(exit
// None)". Blocks until each program has ended.
Status install_systemd_services(const ServiceSources& sources);

// Deletes the image named by $APPIMAGE when it is a regular file of ours (not a link) whose
// lower-cased path holds "/downloads/", "/tmp/", "/download/" or "/desktop/", and no installed
// "hollistern.service" starts it. Answers the removed path, or nothing (each skip is logged); fails
// with "Failed to remove AppImage: {}".
Result<std::optional<std::string>> cleanup_appimage();

}  // namespace hollistern::app::setup
