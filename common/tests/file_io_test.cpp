// Whole-file replacement: the new content and mode in place, and on every failure the old content
// kept, no temporary file left behind and the failure named after the file.
#include "hollistern/file_io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "hollistern/paths.h"

namespace hollistern::file_io {
namespace {

crypto::Bytes bytes_of(std::string_view text) { return crypto::Bytes(text.begin(), text.end()); }

std::string content_of(const std::filesystem::path& path) {
  auto read = read_if_present(path);
  if (!read || !*read) return "<none>";
  return std::string((*read)->begin(), (*read)->end());
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A fresh directory for one case, inside the test's own data home.
std::filesystem::path scratch(const std::string& name) {
  const auto dir = std::filesystem::path(paths::data_home().value()) / "file_io" / name;
  std::error_code ignored;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The largest file this process may write, lowered for one scope. Writing past it fails with
// EFBIG, as a full disk fails a write: the superuser is held to it too.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);  // else the signal ends the process
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

TEST(WriteReplacing, PutsTheNewContentInPlaceWithItsMode) {
  const auto dir = scratch("replaced");
  const auto path = dir / "state.bin";
  ASSERT_TRUE(write_replacing(path, bytes_of("old"), 0644));
  ASSERT_TRUE(write_replacing(path, bytes_of("new content"), 0600));
  EXPECT_EQ(content_of(path), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"state.bin"});
}

TEST(WriteReplacing, AFailureKeepsTheOldContentAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    // Makes the fault; the path to write, in `dir`.
    std::function<std::filesystem::path(const std::filesystem::path& dir)> arrange;
    std::string cause;
    // The largest file the write may make.
    rlim_t size_limit = RLIM_INFINITY;
    bool skip_as_superuser = false;
  };
  const Case cases[] = {
      {"the parent directory is missing", [](const auto& dir) { return dir / "missing" / "state.bin"; },
       "No such file or directory"},
      {"a directory stands at the path",
       [](const auto& dir) {
         std::filesystem::create_directory(dir / "state.bin");
         return dir / "state.bin";
       },
       "Failed to replace {path}"},
      {"the content does not fit (as on a full disk)",
       [](const auto& dir) {
         EXPECT_TRUE(write_replacing(dir / "state.bin", bytes_of("old")));
         return dir / "state.bin";
       },
       "File too large", 3},
      // The superuser writes into read-only directories; the case above fails as well for it.
      {"the directory is read-only",
       [](const auto& dir) {
         EXPECT_TRUE(write_replacing(dir / "state.bin", bytes_of("old")));
         std::filesystem::permissions(dir, std::filesystem::perms(0500));
         return dir / "state.bin";
       },
       "Permission denied", RLIM_INFINITY, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.skip_as_superuser && ::geteuid() == 0) continue;
    const auto dir = scratch("failing");
    const auto path = c.arrange(dir);
    const auto before = names_in(dir);
    const auto type_before = std::filesystem::symlink_status(path).type();
    const std::string old_content = content_of(path);
    Status written = fail("not written");
    {
      ScopedFileSizeLimit limit(c.size_limit);
      written = write_replacing(path, bytes_of("the new, longer content"));
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Failed to write " + path.string());
    ASSERT_NE(written.error().cause(), nullptr);
    std::string cause = c.cause;
    if (auto at = cause.find("{path}"); at != std::string::npos) cause.replace(at, 6, path.string());
    EXPECT_EQ(written.error().cause()->message(), cause);
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), type_before);
    EXPECT_EQ(content_of(path), old_content);
    EXPECT_EQ(names_in(dir), before) << "a temporary file was left behind";
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
}

}  // namespace
}  // namespace hollistern::file_io
