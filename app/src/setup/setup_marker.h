// The set-up marker, which records the release that last completed the installation, the upgrade
// question that the page and the shell ask at start, and the detection and removal of what an
// earlier installation left on disk.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/json_codec.h"

namespace hollistern::app::setup {

// False on a first run and without a data directory; otherwise true unless the marker's content,
// trimmed of Unicode white space, is the running release's version. Never fails.
bool needs_upgrade();

// Writes the running release's version (no line end) into the marker, creating the setup data
// directory. Fails with "Failed to get data directory", "Failed to create data directory: {}" or
// "Failed to create setup marker: {}".
Status mark_setup_complete();

struct PreviousInstallation {
  std::optional<std::string> native_host_path;
  std::optional<std::string> setup_marker_path;
  std::optional<std::string> installed_version;
  std::string current_version;
  std::vector<std::string> manifests;
  std::vector<std::string> extension_files;
  HOLLISTERN_JSON(PreviousInstallation, native_host_path, setup_marker_path, installed_version, current_version,
                  manifests, extension_files)
};

// What an earlier installation left: the host, the marker (and its version), the manifests and the
// extension copies, paths as display text. Changes nothing; never fails.
PreviousInstallation detect_previous_installation();

// Removes the host and the marker (stopping at the first failure, "Failed to remove native host: {}"
// or "Failed to remove setup marker: {}"), then each extension copy and manifest (a failure is logged
// "[Hollistern] Failed to remove {}: {}" and passed over), then the device signing key. Answers the
// paths actually removed, in that order, after logging them.
Result<std::vector<std::string>> remove_previous_installation();

}  // namespace hollistern::app::setup
