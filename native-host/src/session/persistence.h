// The file that lets browser sessions outlive the host process: "hollistern_sessions.json" in a
// directory of this user's own, "hollistern-{uid}" under $TMPDIR (or "/tmp"). The directory is
// created owner-only and refused when it is a link or belongs to someone else; the file is replaced
// whole through a temporary owner-only file, and only a regular file of ours is ever read.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "messaging/records.h"

namespace hollistern::host {

inline constexpr const char* kSessionsFileName = "hollistern_sessions.json";

// The file's path for this process: $TMPDIR (an empty value counts as unset), else "/tmp", then
// "hollistern-{uid}", then the file name.
std::filesystem::path sessions_file_path();

// The file's entries, or nothing when there is no readable sessions list of ours there. Writes
// "[SessionManager] Loaded {} sessions from disk" when the list reads.
std::optional<std::vector<PersistedSession>> load_sessions_file(const std::filesystem::path& path);

// Replaces the file with `entries`; creates its directory when missing. Writes "[SessionManager]
// Saved {} sessions to disk" on success; a failure is silent and leaves the old file in place.
bool save_sessions_file(const std::filesystem::path& path, const std::vector<PersistedSession>& entries);

}  // namespace hollistern::host
