// The sessions file on POSIX descriptors: the directory is checked through a descriptor opened
// without following links, and the file read through one opened relative to it.
#include "session/persistence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "diagnostics/host_log.h"
#include "hollistern/file_io.h"
#include "hollistern/paths.h"
#include "hollistern/text.h"
#include "hollistern/unique_fd.h"

namespace hollistern::host {
namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr unsigned kFileMode = 0600;

bool ours(const struct stat& st) { return st.st_uid == ::geteuid(); }

// The directory, opened without following a link, when it is a directory of ours.
UniqueFd open_our_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !ours(st)) return UniqueFd();
  return fd;
}

// Creates the directory owner-only when it is missing (set again after mkdir, which the umask
// narrows), and opens it.
UniqueFd make_our_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), kDirectoryMode) == 0) {
    if (::chmod(dir.c_str(), kDirectoryMode) != 0) return UniqueFd();
  } else if (errno != EEXIST) {
    return UniqueFd();
  }
  return open_our_directory(dir);
}

std::optional<std::string> read_all(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::filesystem::path sessions_file_path() {
  const std::filesystem::path base = paths::env("TMPDIR").value_or("/tmp");
  return base / ("hollistern-" + std::to_string(::geteuid())) / kSessionsFileName;
}

std::optional<std::vector<PersistedSession>> load_sessions_file(const std::filesystem::path& path) {
  const UniqueFd dir = open_our_directory(path.parent_path());
  if (!dir) return std::nullopt;
  // Non-blocking, so that a FIFO put in the file's place cannot stall the start; it is then refused
  // as not a regular file.
  const UniqueFd fd(::openat(dir.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !ours(st)) return std::nullopt;
  auto text = read_all(fd.get());
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  auto entries = read_sessions_list(*text);
  if (!entries) return std::nullopt;
  kSessionManagerLine.line("Loaded {} sessions from disk", entries->size());
  return std::move(*entries);
}

bool save_sessions_file(const std::filesystem::path& path, const std::vector<PersistedSession>& entries) {
  if (!make_our_directory(path.parent_path())) return false;
  const std::string text = write_sessions_list(entries);
  if (!file_io::write_replacing(path, crypto::bytes_of(text), kFileMode)) return false;
  kSessionManagerLine.line("Saved {} sessions to disk", entries.size());
  return true;
}

}  // namespace hollistern::host
