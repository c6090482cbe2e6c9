// Whole-file reads and writes for the programs' own small files. A write replaces the file whole
// through a temporary file and a rename, so a crash leaves either the old or the new content.
#pragma once

#include <filesystem>
#include <optional>

#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"

namespace hollistern::file_io {

// Writes `bytes` to a temporary file beside `path` with `mode`, flushes it to disk, renames it over
// `path` and flushes the directory. On failure the old file is untouched and the temporary file is
// removed. Fails with "Failed to write {path}" and the system's reason.
Status write_replacing(const std::filesystem::path& path, crypto::ByteView bytes, unsigned mode = 0600);

// Renames `from` over `to` and flushes the directory, so the replacement survives a crash. For a
// caller that writes a file beside its target and puts it in place later. Fails with
// "Failed to replace {to}" and the system's reason; `from` is then left where it was.
Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole file, or nothing when it does not exist. Fails with "Failed to read {path}".
Result<std::optional<crypto::Bytes>> read_if_present(const std::filesystem::path& path);

// Removes the file; true when there was one. Fails with "Failed to remove {path}".
Result<bool> remove_if_present(const std::filesystem::path& path);

}  // namespace hollistern::file_io
