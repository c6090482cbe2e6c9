// Reading an executable that the installation copies (the host, the daemon) once, so that the very
// bytes whose digest was checked are the bytes written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"

namespace hollistern::app::setup {

// The whole file through one descriptor; fails with the system's reason, or "file too large" past
// `limit` bytes.
Result<crypto::Bytes> read_bounded(const std::filesystem::path& path, std::size_t limit);

// Whether the SHA-256 of `content` in lower-case hex is `expected`.
bool has_digest(crypto::ByteView content, std::string_view expected);

}  // namespace hollistern::app::setup
