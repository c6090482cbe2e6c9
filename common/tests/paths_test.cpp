#include "hollistern/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include "hollistern/testing/scoped_env.h"

namespace hollistern::paths {
namespace {

using hollistern::testing::ScopedEnv;

TEST(Paths, XdgVariablesWinWhenSet) {
  ScopedEnv home("HOME", "/home/h");
  ScopedEnv data("XDG_DATA_HOME", "/x/data");
  ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
  EXPECT_EQ(data_home().value(), "/x/data");
  EXPECT_EQ(config_home().value(), "/x/config");
}

TEST(Paths, UnsetOrEmptyXdgVariablesFallBackToHome) {
  ScopedEnv home("HOME", "/home/h");
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv data("XDG_DATA_HOME", value);
    ScopedEnv config("XDG_CONFIG_HOME", value);
    EXPECT_EQ(data_home().value(), "/home/h/.local/share");
    EXPECT_EQ(config_home().value(), "/home/h/.config");
  }
}

TEST(Paths, NoHomeAndNoXdgIsAnError) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", value);
    ScopedEnv data("XDG_DATA_HOME", value);
    ScopedEnv config("XDG_CONFIG_HOME", value);
    auto d = data_home();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "Cannot determine XDG_DATA_HOME");
    auto c = config_home();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "Cannot determine XDG_CONFIG_HOME");
  }
}

TEST(Paths, RuntimeDirIsNothingWhenUnsetOrEmpty) {
  {
    ScopedEnv run("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(runtime_dir(), std::nullopt);
  }
  {
    ScopedEnv run("XDG_RUNTIME_DIR", "");
    EXPECT_EQ(runtime_dir(), std::nullopt);
  }
  ScopedEnv run("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(runtime_dir(), std::filesystem::path("/run/user/1000"));
}

TEST(Paths, EnsureDirCreatesWithModeAndAcceptsAnExistingOne) {
  const std::filesystem::path base = std::filesystem::path(data_home().value()) / "a" / "b";
  auto dir = ensure_dir(base, "hollistern", 0700);
  ASSERT_TRUE(dir) << dir.error().chain();
  EXPECT_EQ(*dir, base / "hollistern");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  auto again = ensure_dir(base, "hollistern", 0700);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(*again, *dir);
}

// The process's umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Paths, EnsureDirMakesEveryDirectoryItCreatesPrivateWhateverTheUmaskAndLeavesOthersAlone) {
  const std::filesystem::path root = std::filesystem::path(data_home().value()) / "modes";
  std::filesystem::create_directories(root);
  std::filesystem::permissions(root, std::filesystem::perms(0755));
  // A permissive umask would leave 0777 directories, a strict one unusable ones.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const std::filesystem::path base = root / ("umask-" + std::to_string(mask)) / ".config";
    ScopedUmask umask(mask);
    auto dir = ensure_dir(base, "hollistern");
    ASSERT_TRUE(dir) << dir.error().chain();
    EXPECT_EQ(mode_of(base.parent_path()), 0700U);
    EXPECT_EQ(mode_of(base), 0700U);
    EXPECT_EQ(mode_of(*dir), 0700U);
  }
  EXPECT_EQ(mode_of(root), 0755U);  // it was there already
}

TEST(Paths, EnsureDirFailsWhenTheBaseIsAFile) {
  const std::filesystem::path file = std::filesystem::path(data_home().value()) / "plain-file";
  std::ofstream(file) << "x";
  auto dir = ensure_dir(file, "sub");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "Failed to create directory " + file.string());
}

}  // namespace
}  // namespace hollistern::paths
