// The link opener: only mailto, tel, http and https reach xdg-open, as one argument.
#include "shell/link_opener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace hollistern::app::shell {
namespace {

namespace fs = std::filesystem;
const std::vector<std::string_view> kSchemes = {"mailto", "tel", "http", "https"};

// An xdg-open first on PATH that appends its arguments, one per line, to a file.
class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("opener-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    log_ = dir_ / "calls";
    std::ofstream script(dir_ / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log_.string() << "'; done\n";
    script.close();
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // The arguments the opener got, once it has written `expected_lines` of them (the launch is not
  // waited for by the opener under test).
  std::string calls(std::size_t expected_lines) {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(log_);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= expected_lines) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  fs::path dir_;
  fs::path log_;
  std::string old_path_;
};

TEST_F(FakeOpener, OpensTheFourSchemesWithTheUrlAsOneArgument) {
  const std::string urls[] = {"https://example.com/a b?c=1;d", "http://localhost/", "mailto:someone@example.com",
                              "tel:+44123", "HTTPS://Example.com/upper"};
  std::string expected;
  for (const auto& url : urls) {
    ASSERT_TRUE(open_link(url, kSchemes)) << url;
    expected += url + "\n";
  }
  // Each launch is its own process, so their order is not fixed; every URL arrives whole.
  const std::string got = calls(std::size(urls));
  for (const auto& url : urls) EXPECT_NE(got.find(url + "\n"), std::string::npos) << url;
}

TEST_F(FakeOpener, RefusesEveryOtherSchemeAndTextThatIsNoUrl) {
  struct Case {
    std::string_view url;
    std::string_view error;
  };
  const Case cases[] = {
      {"file:///etc/passwd", "URL scheme not allowed: file"},
      {"javascript:alert(1)", "URL scheme not allowed: javascript"},
      {"holli://app/index.html", "URL scheme not allowed: holli"},
      {"smb://host/share", "URL scheme not allowed: smb"},
      {"--help", "Invalid URL"},
      {"not a url", "Invalid URL"},
      {"", "Invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto opened = open_link(c.url, kSchemes);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(log_));
}

}  // namespace
}  // namespace hollistern::app::shell
