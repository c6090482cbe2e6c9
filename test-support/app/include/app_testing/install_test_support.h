// A private home for the installation's tests: HOME points at a fresh directory, XDG_DATA_HOME is
// unset (so the data directories follow the home), and small helpers lay out files in it. Header-only.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "hollistern/codec.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/testing/scoped_env.h"
#include "hollistern/testing/support.h"

namespace hollistern::testing {

class TempHome {
 public:
  TempHome()
      : root_(std::filesystem::path(scratch_.path("home"))),
        home_env_("HOME", (std::filesystem::create_directories(root_), root_.c_str())),
        data_env_("XDG_DATA_HOME", nullptr) {}

  const std::filesystem::path& home() const { return root_; }
  std::filesystem::path bin() const { return root_ / ".local/bin"; }
  std::filesystem::path setup_dir() const { return root_ / ".local/share/hollistern"; }
  std::filesystem::path extensions() const { return setup_dir() / "extensions"; }
  std::filesystem::path units() const { return root_ / ".config/systemd/user"; }
  std::filesystem::path chrome_manifests() const { return root_ / ".config/google-chrome/NativeMessagingHosts"; }
  std::filesystem::path chromium_manifests() const { return root_ / ".config/chromium/NativeMessagingHosts"; }
  std::filesystem::path firefox_manifests() const { return root_ / ".mozilla/native-messaging-hosts"; }
  // A scratch path outside the home, for sources and stand-ins.
  std::filesystem::path outside(const std::string& name) const { return scratch_.path(name); }

  // Writes `content` to `path` (parents made) with `mode`.
  static void put(const std::filesystem::path& path, std::string_view content, unsigned mode = 0644) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
  }
  static std::string read(const std::filesystem::path& path) { return read_file(path); }
  static bool present(const std::filesystem::path& path) {
    return std::filesystem::symlink_status(path).type() != std::filesystem::file_type::not_found;
  }

 private:
  ScratchDir scratch_;
  std::filesystem::path root_;
  ScopedEnv home_env_;
  ScopedEnv data_env_;
};

// The SHA-256 of a file's content, as the build records a program's digest.
inline std::string file_digest(const std::filesystem::path& path) {
  const std::string content = read_file(path);
  auto digest = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  return digest ? codec::hex_encode(*digest) : "";
}

// This user's home directory as the user database has it.
inline std::string user_database_home() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_dir : "";
}

}  // namespace hollistern::testing
