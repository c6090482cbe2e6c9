// Whole-file reads and atomic replacement on POSIX descriptors.
#include "hollistern/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace hollistern::file_io {
namespace {

Error system_error(int error_number) { return Error(std::strerror(error_number)); }

// Closes on scope exit; close errors are reported by the explicit close() before rename.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }
  int get() const { return fd_; }
  int close() {
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    // Cleared even when close fails, so the destructor cannot close the number again after another
    // open has reused it.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// A short write continues from the first unwritten byte. On false, errno still holds write's
// error, and the caller must read it before another call changes it.
bool write_all(int fd, crypto::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A temporary file is the target's name, this suffix and mkostemp's six letters.
constexpr std::string_view kTemporarySuffix = ".tmp-";
constexpr std::size_t kTemporaryLetters = 6;

}  // namespace

// Clears what an interrupted write_replacing() left beside the target and returns how many files
// went. A temporary still being written matches too, so no write to this path may be in progress.
std::size_t remove_leftover_temporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + std::string(kTemporarySuffix);
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  std::size_t removed = 0;
  // The error_code forms keep this from throwing on directory errors: a missing directory gives 0,
  // and a failed step ends the loop with the count so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    // The length must match exactly as well: for "state", only "state.tmp-" plus six characters
    // passes, 16 in all, so "state.tmp-backup1" stays.
    if (name.size() != prefix.size() + kTemporaryLetters || !name.starts_with(prefix)) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is skipped, as are directories and other
    // users' files.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

Status write_replacing(const std::filesystem::path& path, crypto::ByteView bytes, unsigned mode) {
  const std::string context = "Failed to write " + path.string();
  // The temporary sits in the target's own directory because rename cannot cross file systems.
  std::string temp = path.string() + std::string(kTemporarySuffix) + std::string(kTemporaryLetters, 'X');
  Descriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(context, system_error(errno));
  // Takes the error number by value, since the unlink inside may overwrite errno before the
  // message is built.
  auto abandon = [&](int error_number) {
    ::unlink(temp.c_str());
    return fail(context, system_error(error_number));
  };
  // mkostemp creates the file with mode 0600; fchmod sets the requested mode exactly, whatever the
  // umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return abandon(errno);
  if (!write_all(fd.get(), bytes)) return abandon(errno);
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // an incomplete file.
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (fd.close() != 0) return abandon(errno);
  if (auto replaced = rename_replacing(temp, path); !replaced) {
    ::unlink(temp.c_str());
    return fail(context, replaced.error());
  }
  return {};
}

Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail("Failed to replace " + to.string(), system_error(errno));
  }
  // The rename is durable only once the directory entry is on disk too.
  const auto parent = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  Descriptor dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());  // best effort: the new content is already in place
  return {};
}

Result<std::optional<crypto::Bytes>> read_if_present(const std::filesystem::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file gives an empty optional, while an existing file of no bytes gives an optional
    // holding an empty buffer.
    if (errno == ENOENT) return std::optional<crypto::Bytes>{};
    return fail("Failed to read " + path.string(), system_error(errno));
  }
  crypto::Bytes out;
  std::uint8_t chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to read " + path.string(), system_error(errno));
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return std::optional<crypto::Bytes>(std::move(out));
}

// True means this call removed the name, false that it was already absent; any other failure is an
// error.
Result<bool> remove_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return fail("Failed to remove " + path.string(), system_error(errno));
}

}  // namespace hollistern::file_io
