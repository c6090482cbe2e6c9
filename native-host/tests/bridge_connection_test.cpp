// The link to the application against a scripted bridge on the real socket path with a real token
// file: the opening request byte for byte, the token file's rules and when it is read, the liveness
// check's answers, and what a reply must be to count.
#include "bridge/connection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "bridge/ipc_message.h"
#include "host_testing/scripted_bridge.h"

namespace hollistern::host::bridge {
namespace {

namespace fs = std::filesystem;
using hollistern::testing::kBridgeToken;
using hollistern::testing::ScriptedBridge;
using How = ScriptedBridge::How;

// Puts a scripted bridge on the socket under the runtime directory and drives the host side
// against it, either through check_app_running, which folds each failure into false, or through
// connect_to_app, which keeps the error text. The bridge records handshakes, auth messages and
// requests, so a test can tell how far the host got before it stopped. Socket and token file have
// fixed paths under XDG_RUNTIME_DIR, so a bridge has to stand before the host connects. That
// variable must be set, since a path cannot be built from the null pointer getenv gives otherwise.
fs::path runtime_dir() { return fs::path(std::getenv("XDG_RUNTIME_DIR")); }

// The script ignores the request it is handed and gives the same reply each time. It holds copies
// of both arguments, so it can outlive this call.
ScriptedBridge::Script answer(How how, std::string text = R"({"type":"pong","session_locked":false})") {
  return [how, text](std::string_view) { return ScriptedBridge::Reply{how, text}; };
}

TEST(AppConnection, WithoutASocketTheConnectTextNamesThePathAndTheTokenFileIsNotRead) {
  // Takes away the socket and the token file together. The error still names the socket, so
  // connecting comes before any look at the token.
  fs::remove_all(runtime_dir() / "hollistern");
  Runtime runtime(kLivenessLimit);
  auto connection = connect_to_app(runtime);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message(), "Cannot connect to IPC socket \"" +
                                              (runtime_dir() / "hollistern" / "ipc.sock").string() +
                                              "\": No such file or directory");
  EXPECT_FALSE(check_app_running());
}

TEST(AppConnection, TheOpeningRequestHasExactlyTheFiveHeadersInOrderAndAuthCarriesTheTrimmedToken) {
  // The newline belongs to the file only; the auth text expected below has none.
  ScriptedBridge bridge(runtime_dir(), std::string(kBridgeToken) + "\n", answer(How::Sealed));
  EXPECT_TRUE(check_app_running());
  ASSERT_EQ(bridge.handshakes().size(), 1u);
  // The key is new for each connection, so a pattern stands in for it: 16 bytes in base64 make 22
  // characters and two padding signs. regex_match must cover the whole text, so an extra or
  // reordered header fails.
  EXPECT_TRUE(std::regex_match(bridge.handshakes()[0],
                               std::regex("GET / HTTP/1\\.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
                                          "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                          "Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n\r\n")))
      << bridge.handshakes()[0];
  EXPECT_EQ(bridge.auths(),
            std::vector<std::string>{R"({"type":"auth","token":")" + std::string(kBridgeToken) + "\"}"});
  EXPECT_EQ(bridge.requests(), std::vector<std::string>{R"({"type":"ping"})"});
}

TEST(AppConnection, TokenFilesThatGiveNoKeyFailAfterTheHandshakeWithTheirTexts) {
  struct Case {
    std::string file;
    std::string error;
  };
  // Digit checks come before the length check: 63 digits are reported as odd, not as short, and
  // the 'g' is named by its position. An empty file decodes to zero bytes and 66 digits to 33, so
  // both fail on length.
  const Case cases[] = {
      {"", "Token must be 32 bytes"},
      {std::string(kBridgeToken.substr(0, 63)), "Bad token hex: Odd number of digits"},
      {std::string(kBridgeToken) + "00", "Token must be 32 bytes"},
      {"g" + std::string(kBridgeToken.substr(1)), "Bad token hex: Invalid character 'g' at position 0"},
  };
  for (const Case& c : cases) {
    ScriptedBridge bridge(runtime_dir(), c.file, answer(How::Sealed));
    Runtime runtime(kLivenessLimit);
    auto connection = connect_to_app(runtime);
    ASSERT_FALSE(connection) << c.file;
    EXPECT_EQ(connection.error().message(), c.error);
    // A host that read the token before the upgrade would leave this count at zero.
    EXPECT_EQ(bridge.handshakes().size(), 1u);
  }
}

TEST(AppConnection, TheLivenessCheckAcceptsOnlyASealedPong) {
  struct Case {
    How how;
    std::string text;
    bool running;
  };
  const std::string pong = R"({"type":"pong","session_locked":false})";
  // A reply that opens is not enough: the sealed error is refused for its type. The Binary row
  // carries the same text as the first row and still counts as not running.
  const Case cases[] = {
      {How::Sealed, pong, true},
      {How::Plain, pong, false},  // after "auth" every reply is sealed
      {How::WrongKey, pong, false},  // does not open under the session key
      {How::Sealed, R"({"type":"error","message":"x"})", false},
      {How::PingFrame, "", false},
      {How::CloseFrame, "", false},
      {How::Binary, pong, false},
      {How::Drop, "", false},
  };
  for (const Case& c : cases) {
    ScriptedBridge bridge(runtime_dir(), std::string(kBridgeToken), answer(c.how, c.text));
    EXPECT_EQ(check_app_running(), c.running) << static_cast<int>(c.how) << " " << c.text;
  }
}

TEST(AppConnection, AWrongTokenStillConnectsAndThePlainRefusalReadsAsAnError) {
  // The bridge has to be built first, because it writes the token file that the next statement
  // overwrites.
  ScriptedBridge bridge(runtime_dir(), std::string(kBridgeToken), answer(How::Sealed));
  // The host reads another token than the bridge expects.
  std::ofstream(runtime_dir() / "hollistern" / "ws_auth_token", std::ios::trunc) << std::string(64, 'a');
  Runtime runtime(kLivenessLimit);
  auto connection = connect_to_app(runtime);
  // Connecting reports no refusal, even with the wrong token; it shows up only when the next reply
  // is read.
  ASSERT_TRUE(connection) << connection.error().message();
  ASSERT_TRUE(ws_send_text(*connection, encrypt_frame(connection->session_key, R"({"type":"ping"})")));
  auto received = ws_receive_message(*connection);
  // Two layers are checked: the receive did not fail, and it did bring a message.
  ASSERT_TRUE(received && *received);
  auto reply = receive_response(connection->session_key, (*received)->payload);
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_TRUE(std::holds_alternative<ipc_response::Error>(*reply));
  EXPECT_EQ(std::get<ipc_response::Error>(*reply).message, "unauthorized");
  EXPECT_FALSE(check_app_running());
}

TEST(AppConnection, ASilentApplicationIsGivenUpAfterTwoSeconds) {
  ScriptedBridge bridge(runtime_dir(), std::string(kBridgeToken), answer(How::Silent));
  const auto began = Clock::now();
  EXPECT_FALSE(check_app_running());
  const auto took = Clock::now() - began;
  // The lower bound catches a check that gives up at once, the upper one a check that waits too
  // long.
  EXPECT_GE(took, std::chrono::milliseconds(1800));
  EXPECT_LE(took, std::chrono::milliseconds(2200));
}

TEST(AppConnection, PlainRepliesOtherThanTheRefusalAreNotEncrypted) {
  SecretBuffer key(32);
  auto pong = receive_response(key, R"({"type":"pong","session_locked":false})");
  ASSERT_FALSE(pong);
  EXPECT_EQ(pong.error().message(), "not encrypted");
  // This has the refusal's type but another message, so being a plain error does not suffice to be
  // let through.
  auto other_error = receive_response(key, R"({"type":"error","message":"Invalid PIN"})");
  ASSERT_FALSE(other_error);
  EXPECT_EQ(other_error.error().message(), "not encrypted");
  // The same key seals and opens here, which shows that the two failures above come from the
  // missing encryption and not from the key.
  auto sealed = receive_response(key, encrypt_frame(key, R"({"type":"active_passkey_set"})"));
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(std::holds_alternative<ipc_response::ActivePasskeySet>(*sealed));
}

}  // namespace
}  // namespace hollistern::host::bridge
