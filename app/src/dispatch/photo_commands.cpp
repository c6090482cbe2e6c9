// Verification photo commands, and the one move of a plain copy into the daemon.
#include "dispatch/photo_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "enclave_client/methods.h"
#include "hollistern/file_io.h"
#include "hollistern/log.h"
#include "hollistern/paths.h"
#include "hollistern/unique_fd.h"
#include "vault/vault_client.h"

namespace hollistern::app::dispatch {
namespace {

constexpr Logger kLog("[Hollistern] ");

std::optional<std::filesystem::path> plain_copy_path() {
  auto dir = shell_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kPlainPhotoFile;
}

// The plain copy's bytes when it is a regular file of at most kMaxPhotoBytes that reads whole; the read
// never takes more than one byte past the limit, whatever the file's size.
std::optional<Bytes> read_plain_copy(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Bytes bytes(kMaxPhotoBytes + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxPhotoBytes) {
    kLog.line("Verification photo {} is larger than {} bytes; it is not imported", path.string(), kMaxPhotoBytes);
    return std::nullopt;
  }
  bytes.resize(filled);
  return bytes;
}

// Removes the plain copy when there is one; every failure is ignored, since the daemon's copy is the one
// that counts and a leftover file is only moved or removed again later.
void remove_plain_copy() {
  if (auto path = plain_copy_path()) (void)file_io::remove_if_present(*path);
}

struct LoadedPhoto {
  std::optional<Bytes> photo;
  bool moved_plain_copy = false;
};

}  // namespace

Result<std::filesystem::path> shell_data_dir() {
  auto home = paths::data_home();
  if (!home) return std::unexpected(std::move(home.error()));
  return *home / kAppIdentifier;
}

Status save_verification_photo(const Call& call, ByteString photo_data) {
  if (photo_data.size() > kMaxPhotoBytes) return fail(std::string(kPhotoTooLarge));
  auto stored = vault::with_vault_client(
      call.app, [&](EnclaveClient& client) { return store_verification_image(client, photo_data); });
  if (!stored) return stored;
  remove_plain_copy();
  return {};
}

Result<std::optional<Bytes>> load_verification_photo(const Call& call) {
  auto loaded = vault::with_vault_client(call.app, [](EnclaveClient& client) -> Result<LoadedPhoto> {
    auto photo = load_verification_image(client);
    if (!photo) return std::unexpected(std::move(photo.error()));
    if (*photo) return LoadedPhoto{std::move(*photo)};
    const auto path = plain_copy_path();
    if (!path) return LoadedPhoto{};
    auto plain = read_plain_copy(*path);
    if (!plain) return LoadedPhoto{};
    // A refused store leaves the file for the next load to try again; its error is no answer.
    if (!store_verification_image(client, *plain)) return LoadedPhoto{};
    return LoadedPhoto{std::move(plain), true};
  });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (loaded->moved_plain_copy) remove_plain_copy();
  return std::move(loaded->photo);
}

Status delete_verification_photo(const Call& call) {
  auto deleted =
      vault::with_vault_client(call.app, [](EnclaveClient& client) { return delete_verification_image(client); });
  if (!deleted) return deleted;
  remove_plain_copy();
  return {};
}

Result<bool> has_verification_photo(const Call& call) {
  return vault::with_vault_client(call.app, [](EnclaveClient& client) { return has_verification_image(client); });
}

}  // namespace hollistern::app::dispatch
