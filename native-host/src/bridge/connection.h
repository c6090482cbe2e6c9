// One authenticated WebSocket link to the desktop application's bridge over its local socket, the
// messages it carries, and the liveness check. Every exchange runs on a runtime of its own whose
// deadline bounds all of its work: a connection that outlives it is closed and its work abandoned.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"
#include "messaging/ipc_response.h"

namespace hollistern::host::bridge {

using Clock = std::chrono::steady_clock;

// The whole liveness check: connect, handshake, token, ping and pong.
inline constexpr std::chrono::seconds kLivenessLimit{2};
// A message from the application may be this large; a single frame is limited by it as well.
inline constexpr std::size_t kMessageMax = 64 * 1024 * 1024;

// The runtime of one exchange: its event loop and the deadline that bounds every step on it. When
// the deadline passes, the step fails with "No response from desktop app within {n} seconds".
class Runtime {
 public:
  explicit Runtime(std::chrono::seconds limit) : limit_(limit), deadline_(Clock::now() + limit) {}
  boost::asio::io_context& io() { return io_; }
  Clock::time_point deadline() const { return deadline_; }
  std::chrono::seconds limit() const { return limit_; }
  std::string timeout_text() const;

 private:
  boost::asio::io_context io_;
  std::chrono::seconds limit_;
  Clock::time_point deadline_;
};

enum class MessageKind { Text, Binary, Ping, Pong, Close };

struct WsMessage {
  MessageKind kind = MessageKind::Text;
  std::string payload;  // the text of a text message; empty for the others
};

// An open link whose "auth" message has been sent. Dropping it closes the socket at once, without a
// close handshake.
struct AppConnection {
  explicit AppConnection(Runtime& runtime);
  Runtime* runtime;
  boost::beast::websocket::stream<boost::asio::local::stream_protocol::socket> ws;
  SecretBuffer session_key;
  // The first control frame the peer sent while a message was awaited.
  std::optional<MessageKind> control;
};

// $XDG_RUNTIME_DIR/hollistern/ipc.sock; an unset or empty variable gives the user's own directory
// under "/tmp", "/tmp/hollistern-{uid}/ipc.sock", which the application's bridge uses then as well.
std::filesystem::path socket_path();

// Connects (the peer must run as our uid), performs the opening handshake for "ws://localhost/",
// reads the token file (only after the handshake), derives the session key and sends the plain
// "auth" message. Fails with one text: "Cannot connect to IPC socket {quoted path}: {reason}", the
// WebSocket client's own text, "XDG_RUNTIME_DIR not set: {reason}", "Failed to read ws_auth_token:
// {reason}", "Bad token hex: {reason}", "Token must be 32 bytes", or the runtime's timeout text.
Result<AppConnection> connect_to_app(Runtime& runtime);

// One complete, masked text message, flushed to the socket.
Status ws_send_text(AppConnection& connection, std::string_view text);

// The next complete message; nothing when the stream has ended (the peer closed the socket).
Result<std::optional<WsMessage>> ws_receive_message(AppConnection& connection);

// The reply in a received text. After "auth" every reply must be sealed: a plain text fails with
// "not encrypted", except the bridge's refusal of a wrong token, {"type":"error","message":
// "unauthorized"}, which is read as that "error" reply. Other failures: the frame's texts, the UTF-8
// check's text, the reader's texts.
Result<IpcResponse> receive_response(const SecretBuffer& session_key, std::string_view text);

// Seals one message text under the connection's key; a failing random source stops the host.
std::string encrypt_frame(const SecretBuffer& session_key, std::string_view plaintext);

// Whether the application answers a sealed ping with a "pong" within `limit`. Nothing is logged on
// failure; on success "[IPC Client] Ping successful".
bool check_app_running(std::chrono::seconds limit = kLivenessLimit);

// connect_to_app, one sealed message (its text made by `message` once the connection is open), one
// reply read as the request procedures read it: the stream's end gives "No response from desktop
// app", any message but text "Invalid response type from desktop app". The connection is dropped
// before returning.
Result<IpcResponse> round_trip(Runtime& runtime, const std::function<std::string()>& message);

}  // namespace hollistern::host::bridge
