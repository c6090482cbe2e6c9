// The application link: a Beast WebSocket client on a local stream socket, driven one step at a time
// on the exchange's own event loop under its deadline.
#include "bridge/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "bridge/ipc_message.h"
#include "diagnostics/host_log.h"
#include "hollistern/bridge_channel.h"
#include "hollistern/local_socket.h"
#include "hollistern/secret_memory.h"
#include "hollistern/text.h"
#include "messaging/debug_text.h"

namespace hollistern::host::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

constexpr const char* kRuntimeDirVariable = "XDG_RUNTIME_DIR";
constexpr std::string_view kAppDir = "hollistern";
constexpr std::string_view kSocketName = "ipc.sock";
constexpr std::string_view kTokenName = "ws_auth_token";
constexpr std::string_view kNoResponse = "No response from desktop app";
constexpr std::string_view kInvalidResponseType = "Invalid response type from desktop app";
constexpr std::string_view kUnauthorized = "unauthorized";

// The runtime directory when it is set, not empty and valid UTF-8. An empty value would put the
// socket and the token relative to whatever directory the browser started us in.
std::optional<std::string> runtime_dir() {
  const char* value = std::getenv(kRuntimeDirVariable);
  if (value == nullptr || *value == '\0' || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string quoted(const std::filesystem::path& path) {
  std::string out;
  debug::append_quoted(out, path.native());
  return out;
}

// Runs the loop until the step started by `start` completes or the deadline passes; then the socket
// is closed, the step's handler runs with its abort, and the step fails with the timeout text. A
// control frame seen while a message is awaited ends that read as well.
template <class Start>
Result<error_code> run_step(AppConnection& connection, Start&& start) {
  asio::io_context& io = connection.runtime->io();
  std::optional<error_code> outcome;
  std::forward<Start>(start)([&outcome](error_code ec, auto&&...) { outcome = ec; });
  io.restart();
  while (!outcome) {
    // Beast answers a ping and reads on; we stop at the first control frame. Whatever operation it
    // has started since is cancelled, until the read gives up.
    if (connection.control && *connection.control != MessageKind::Close) {
      error_code ignored;
      connection.ws.next_layer().cancel(ignored);
    }
    if (io.run_one_until(connection.runtime->deadline()) == 0 && !outcome) {
      error_code ignored;
      connection.ws.next_layer().close(ignored);
      io.restart();
      io.run();
      return fail(connection.runtime->timeout_text());
    }
  }
  return *outcome;
}

Result<std::string> read_token_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::system_category().message(errno));
  UniqueFd owned(fd);
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::system_category().message(errno));
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
  return content;
}

// The opening request as the bridge expects it: exactly these five headers, in this order and
// case, Beast's own fresh key kept (it checks the answer against it).
void decorate_request(websocket::request_type& request) {
  const std::string key(request[beast::http::field::sec_websocket_key]);
  for (auto it = request.begin(); it != request.end();) it = request.erase(it);
  request.insert("Host", "localhost");
  request.insert("Connection", "Upgrade");
  request.insert("Upgrade", "websocket");
  request.insert("Sec-WebSocket-Version", "13");
  request.insert("Sec-WebSocket-Key", key);
}

Status step_failure(const Result<error_code>& step) {
  if (!step) return std::unexpected(step.error());
  if (*step) return fail(step->message());
  return {};
}

}  // namespace

std::string Runtime::timeout_text() const { return fmt::format("{} within {} seconds", kNoResponse, limit_.count()); }

AppConnection::AppConnection(Runtime& owner) : runtime(&owner), ws(owner.io()) {}

std::filesystem::path socket_path() {
  if (auto dir = runtime_dir()) return std::filesystem::path(*dir) / kAppDir / kSocketName;
  return std::filesystem::path(fmt::format("/tmp/hollistern-{}", ::geteuid())) / kSocketName;
}

Result<AppConnection> connect_to_app(Runtime& runtime) {
  const std::filesystem::path path = socket_path();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(runtime.deadline() - Clock::now());
  if (left.count() <= 0) return fail(runtime.timeout_text());
  auto fd = local_socket::connect_local(path, left);
  if (!fd) return fail(fmt::format("Cannot connect to IPC socket {}: {}", quoted(path), fd.error().message()));

  AppConnection connection(runtime);
  error_code assigned;
  connection.ws.next_layer().assign(asio::local::stream_protocol(), fd->get(), assigned);
  if (assigned) return fail(assigned.message());
  fd->release();
  connection.ws.read_message_max(kMessageMax);
  connection.ws.set_option(websocket::stream_base::decorator(decorate_request));
  if (auto opened = step_failure(run_step(
          connection, [&](auto handler) { connection.ws.async_handshake("localhost", "/", std::move(handler)); }));
      !opened) {
    return std::unexpected(opened.error());
  }

  // The token is read only now, so that no file is opened for a socket that turned out not to be
  // the application's bridge.
  const auto dir = runtime_dir();
  if (!dir) return fail("XDG_RUNTIME_DIR not set: environment variable not found");
  auto content = read_token_file(std::filesystem::path(*dir) / kAppDir / kTokenName);
  if (!content) return fail(fmt::format("Failed to read ws_auth_token: {}", content.error().message()));
  SecretBuffer file_text = SecretBuffer::from_text(*content);
  secure_wipe(content->data(), content->size());
  auto token = hollistern::bridge::token_bytes_from_file_text(file_text.view());
  if (!token) return std::unexpected(token.error());
  connection.session_key = hollistern::bridge::derive_session_key(token->span());

  std::string auth = write_ipc_message(ipc_message::Auth{std::string(text::trim_white_space(file_text.view()))});
  auto sent = ws_send_text(connection, auth);
  secure_wipe(auth.data(), auth.size());
  if (!sent) return std::unexpected(sent.error());
  return connection;
}

Status ws_send_text(AppConnection& connection, std::string_view text) {
  connection.ws.text(true);
  return step_failure(run_step(connection, [&](auto handler) {
    connection.ws.async_write(asio::buffer(text.data(), text.size()), std::move(handler));
  }));
}

Result<std::optional<WsMessage>> ws_receive_message(AppConnection& connection) {
  connection.control.reset();
  connection.ws.control_callback([&connection](websocket::frame_type kind, beast::string_view) {
    if (connection.control) return;
    connection.control = kind == websocket::frame_type::ping   ? MessageKind::Ping
                         : kind == websocket::frame_type::pong ? MessageKind::Pong
                                                               : MessageKind::Close;
  });
  beast::flat_buffer buffer;
  auto read = run_step(connection, [&](auto handler) { connection.ws.async_read(buffer, std::move(handler)); });
  connection.ws.control_callback();
  if (!read) return std::unexpected(read.error());
  if (connection.control) return WsMessage{*connection.control, {}};
  if (*read == asio::error::eof || *read == websocket::error::closed) return std::optional<WsMessage>{};
  if (*read) return fail(read->message());
  if (!connection.ws.got_text()) return WsMessage{MessageKind::Binary, {}};
  return WsMessage{MessageKind::Text, beast::buffers_to_string(buffer.data())};
}

std::string encrypt_frame(const SecretBuffer& session_key, std::string_view plaintext) {
  auto frame = hollistern::bridge::seal_frame(
      session_key.span(), crypto::ByteView(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
  if (!frame) stop_host(frame.error().message());
  return std::move(*frame);
}

Result<IpcResponse> receive_response(const SecretBuffer& session_key, std::string_view text) {
  if (!text.starts_with(hollistern::bridge::kFramePrefix)) {
    auto plain = read_ipc_response_json(text);
    if (plain) {
      if (const auto* refusal = std::get_if<ipc_response::Error>(&*plain);
          refusal && refusal->message == kUnauthorized) {
        return plain;
      }
    }
    return fail(std::string(hollistern::bridge::kNotEncrypted));
  }
  auto opened = hollistern::bridge::open_frame(session_key.span(), text);
  if (!opened) return std::unexpected(opened.error());
  if (!text::is_valid_utf8(opened->view())) return fail("invalid utf-8 sequence in the decrypted reply");
  return read_ipc_response_json(opened->view());
}

Result<IpcResponse> round_trip(Runtime& runtime, const std::function<std::string()>& message) {
  auto connection = connect_to_app(runtime);
  if (!connection) return std::unexpected(connection.error());
  if (auto sent = ws_send_text(*connection, encrypt_frame(connection->session_key, message())); !sent) {
    return std::unexpected(sent.error());
  }
  auto received = ws_receive_message(*connection);
  if (!received) return std::unexpected(received.error());
  if (!*received) return fail(std::string(kNoResponse));
  if ((*received)->kind != MessageKind::Text) return fail(std::string(kInvalidResponseType));
  return receive_response(connection->session_key, (*received)->payload);
}

bool check_app_running(std::chrono::seconds limit) {
  Runtime runtime(limit);
  auto reply = round_trip(runtime, [] { return write_ipc_message(ipc_message::Ping{}); });
  if (!reply || !std::holds_alternative<ipc_response::Pong>(*reply)) return false;
  kIpcClientLine.write("Ping successful");
  return true;
}

}  // namespace hollistern::host::bridge
