// Whole-file reads and writes for the programs' own small files. A write replaces the file whole
// through a temporary file and a rename, so a crash leaves either the old or the new content.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"

namespace hollistern::file_io {

// Writes `bytes` to a temporary file beside `path` with `mode`, flushes it to disk, renames it over
// `path` and flushes the directory. On failure the old file is untouched and the temporary file is
// removed. Fails with "Failed to write {path}" and the system's reason.
Status write_replacing(const std::filesystem::path& path, crypto::ByteView bytes, unsigned mode = 0600);

// Removes the temporary files that write_replacing leaves beside `path` when the process is killed
// between making and renaming one: regular files of this user named "{name}.tmp-" and six more
// characters. Anything else stays. Returns how many went; a failure to look or remove is skipped.
// Only for a start, when no write of this process is under way.
std::size_t remove_leftover_temporaries(const std::filesystem::path& path);

// Renames `from` over `to` and flushes the directory, so the replacement survives a crash. For a
// caller that writes a file beside its target and puts it in place later. Fails with
// "Failed to replace {to}" and the system's reason; `from` is then left where it was.
Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole file, or nothing when it does not exist. Fails with "Failed to read {path}".
Result<std::optional<crypto::Bytes>> read_if_present(const std::filesystem::path& path);

// Removes the file; true when there was one. Fails with "Failed to remove {path}".
Result<bool> remove_if_present(const std::filesystem::path& path);

}  // namespace hollistern::file_io
