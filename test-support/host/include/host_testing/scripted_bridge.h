// A scripted stand-in for the desktop application's bridge: a WebSocket server on the real socket
// path under a runtime directory, with a real token file, that records what its clients send and
// answers each request as the test's script says (sealed, plain, under a wrong key, not at all, with
// a ping or close frame, binary, or by dropping the socket). Connections are served one at a time on
// a thread of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hollistern::testing {

class ScriptedBridge {
 public:
  enum class How { Sealed, Plain, WrongKey, Silent, PingFrame, CloseFrame, Binary, Drop };
  struct Reply {
    How how = How::Sealed;
    std::string text;
  };
  // Given the plaintext of one request (after "auth"), what to answer.
  using Script = std::function<Reply(std::string_view request)>;

  // A sealed pong to a ping; `others` answers everything else.
  static Script pong_then(Script others);

  // Writes `token_file` as "{runtime_dir}/hollistern/ws_auth_token" and listens at
  // "{runtime_dir}/hollistern/ipc.sock". The expected token is the file's text without white space
  // at its ends; a client that sends another gets the bridge's plain refusal.
  ScriptedBridge(std::filesystem::path runtime_dir, std::string token_file, Script script);
  ~ScriptedBridge();
  ScriptedBridge(const ScriptedBridge&) = delete;
  ScriptedBridge& operator=(const ScriptedBridge&) = delete;

  std::filesystem::path socket_path() const { return dir_ / "ipc.sock"; }
  // The raw opening requests, the "auth" texts and the request plaintexts, in arrival order.
  std::vector<std::string> handshakes() const;
  std::vector<std::string> auths() const;
  std::vector<std::string> requests() const;

 private:
  void serve();
  void serve_one(int fd);

  std::filesystem::path dir_;
  std::string token_text_;
  Script script_;
  int listener_ = -1;
  bool stopping_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> handshakes_, auths_, requests_;
  std::thread thread_;
};

// 64 lower-case hex digits of a fixed token, as the application writes them.
inline constexpr std::string_view kBridgeToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

}  // namespace hollistern::testing
