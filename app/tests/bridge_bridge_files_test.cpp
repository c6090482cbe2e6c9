// The token file and the exit step that removes it and the socket.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_testing/bridge_test_support.h"

namespace hollistern::app::testing {
namespace {

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class BridgeFilesTest : public BridgeFixture {};

TEST_F(BridgeFilesTest, TheTokenFileHoldsTheTokenAloneForTheOwnerOnly) {
  const mode_t old = ::umask(000);
  ASSERT_TRUE(bridge::write_token_file(*token_).has_value());
  ::umask(old);
  const auto file = runtime_dir_ / "hollistern" / "ws_auth_token";
  const std::string text = contents(file);
  EXPECT_EQ(text, token_text_);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  // A second launch overwrote it; the running instance writes its own token back.
  std::ofstream(file) << std::string(64, 'f');
  ASSERT_TRUE(bridge::write_token_file(*token_).has_value());
  EXPECT_EQ(contents(file), token_text_);
}

TEST_F(BridgeFilesTest, TheExitStepRemovesTokenFileAndSocket) {
  start_server();
  ASSERT_TRUE(bridge::write_token_file(*token_).has_value());
  bridge::remove_bridge_files();
  EXPECT_FALSE(std::filesystem::exists(runtime_dir_ / "hollistern" / "ws_auth_token"));
  EXPECT_FALSE(std::filesystem::exists(bridge::get_ipc_socket_path()));
  bridge::remove_bridge_files();  // nothing left to remove is no failure
}

TEST(BridgeToken, WithoutARuntimeDirectoryNoTokenFileIsWritten) {
  hollistern::testing::ScopedEnv env("XDG_RUNTIME_DIR", "");
  EXPECT_FALSE(bridge::ws_token_dir().has_value());
  auto token = bridge::generate_ws_token();
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(bridge::write_token_file(*token).has_value());
}

}  // namespace
}  // namespace hollistern::app::testing
