// The connection loop of the bridge: handshake, authentication, then one request after another.
#include "bridge/connection.h"

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <memory>
#include <string>

#include "bridge/handlers.h"
#include "bridge/log.h"
#include "bridge/messages.h"
#include "hollistern/bridge_channel.h"
#include "hollistern/text.h"

namespace hollistern::app::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;
using WebSocket = websocket::stream<Socket>;

std::string_view text_of(const beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Ends the connection at once, without a WebSocket close handshake.
void drop(WebSocket& ws) {
  error_code ignored;
  ws.next_layer().shutdown(Socket::shutdown_both, ignored);  // a peer already gone is no error here
  ws.next_layer().close(ignored);
}

// What the first-message wait shares with its timer, which may fire after the wait has ended.
struct AuthWait {
  bool read_done = false;
  bool timed_out = false;
  bool refusal_in_flight = false;
  std::string refusal;
};

std::string refusal_text() {
  return std::string(write_ipc_response(ipc_response::Error{std::string(kUnauthorized)}).view());
}

// Whether the first message is a plain "auth" whose token is the server's. Anything else is
// refused with the plain "unauthorized" reply and the socket closed; on silence the refusal is
// written while the read is still pending.
asio::awaitable<bool> authenticate(WebSocket& ws, std::string_view token) {
  const auto executor = co_await asio::this_coro::executor;
  auto wait = std::make_shared<AuthWait>();
  wait->refusal = refusal_text();
  asio::steady_timer refusal_sent(executor, asio::steady_timer::time_point::max());
  asio::steady_timer deadline(executor, kAuthTimeout);
  deadline.async_wait([wait, &ws, &refusal_sent](const error_code& ec) {
    if (ec || wait->read_done) return;  // the first message came in time; ws may be gone already
    wait->timed_out = true;
    wait->refusal_in_flight = true;
    ws.async_write(asio::buffer(wait->refusal), [wait, &ws, &refusal_sent](const error_code&, std::size_t) {
      drop(ws);  // a failed refusal changes nothing: the peer is refused either way
      wait->refusal_in_flight = false;
      refusal_sent.cancel();
    });
  });

  beast::flat_buffer buffer;
  error_code ec;
  co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  wait->read_done = true;
  deadline.cancel();
  if (wait->timed_out) {
    if (wait->refusal_in_flight) {
      error_code ignored;
      co_await refusal_sent.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return false;
  }

  bool admitted = false;
  if (!ec && ws.got_text()) {
    auto message = parse_ipc_message(text_of(buffer));
    if (message) {
      if (auto* auth = std::get_if<ipc_message::Auth>(&*message)) {
        admitted = hollistern::bridge::token_texts_match(auth->token, token);
        secure_wipe(auth->token.data(), auth->token.size());
      }
    }
  }
  secure_wipe(buffer.data().data(), buffer.size());
  if (admitted) co_return true;
  error_code ignored;
  co_await ws.async_write(asio::buffer(wait->refusal), asio::redirect_error(asio::use_awaitable, ignored));
  drop(ws);
  co_return false;
}

// The WebSocket upgrade, within kUpgradeTimeout: a peer that is slower is dropped, which fails the
// upgrade.
asio::awaitable<void> upgrade(WebSocket& ws, error_code& ec) {
  // Shared with the timer, whose handler may be queued already when the upgrade completes.
  auto done = std::make_shared<bool>(false);
  asio::steady_timer deadline(co_await asio::this_coro::executor, kUpgradeTimeout);
  deadline.async_wait([done, &ws](const error_code& timer) {
    if (!timer && !*done) drop(ws);
  });
  co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  *done = true;
  deadline.cancel();
}

// The session key from the server's own token.
Result<SecretBuffer> session_key_from_token(std::string_view token) {
  auto bytes = hollistern::bridge::decode_token_hex(token);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != hollistern::bridge::kTokenBytes) return fail(std::string(kTokenLength));
  return hollistern::bridge::derive_session_key(bytes->span());
}

// What one received text asks for: its reply, nothing, or an ending error.
asio::awaitable<Result<std::optional<IpcResponse>>> answer(std::string_view text, const SecretBuffer& key,
                                                           const HandlerContext& context) {
  if (!text.starts_with(hollistern::bridge::kFramePrefix)) {
    co_return std::optional<IpcResponse>(
        ipc_response::Error{fmt::format("{}: {}", kInvalidMessageFormat, hollistern::bridge::kNotEncrypted)});
  }
  auto opened = hollistern::bridge::open_frame(key.span(), text);
  if (!opened) co_return std::unexpected(opened.error());
  if (!text::is_valid_utf8(opened->view())) co_return fail("Opened frame is not valid UTF-8");
  auto message = parse_ipc_message(opened->view());
  if (!message) {
    log().error("Failed to parse message: {}", message.error().message());
    co_return std::optional<IpcResponse>(
        ipc_response::Error{fmt::format("{}: {}", kInvalidMessageFormat, message.error().message())});
  }
  if (auto within = check_field_limits(*message); !within) {
    co_return std::optional<IpcResponse>(
        ipc_response::Error{fmt::format("{}: {}", kInvalidMessageFormat, within.error().message())});
  }
  co_return co_await dispatch(context, *message);
}

// Seals and sends one reply; an error ends the connection.
asio::awaitable<Status> send_reply(WebSocket& ws, const SecretBuffer& key, const IpcResponse& response) {
  const SecretBuffer text = SecretBuffer::from_text(write_ipc_response(response).view());
  auto frame = hollistern::bridge::seal_frame(key.span(), text.span());
  if (!frame) co_return std::unexpected(frame.error());
  error_code ec;
  co_await ws.async_write(asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(fmt::format("Failed to send reply: {}", ec.message()));
  co_return Status{};
}

bool peer_went_away(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted;
}

// The read of the next request, kept in flight while a handler works on the one before, so that a
// peer that goes away is seen at once by a handler that waits for the user. A request that arrives
// meanwhile waits for its turn: requests are still answered one after another.
struct NextRequest {
  explicit NextRequest(const asio::any_io_executor& executor) : arrived(executor) {}
  beast::flat_buffer buffer;
  error_code ec;
  bool text = false;
  bool done = false;
  bool peer_gone = false;
  asio::steady_timer arrived;  // cancelled when the read completes
};

void read_next(WebSocket& ws, const std::shared_ptr<NextRequest>& next) {
  next->buffer.clear();
  next->done = false;
  next->arrived.expires_at(asio::steady_timer::time_point::max());
  ws.async_read(next->buffer, [&ws, next](const error_code& ec, std::size_t) {
    next->ec = ec;
    next->text = !ec && ws.got_text();
    next->peer_gone = static_cast<bool>(ec);
    next->done = true;
    next->arrived.cancel();
  });
}

asio::awaitable<void> await_read(NextRequest& next) {
  if (next.done) co_return;
  error_code ignored;  // the cancellation is the signal
  co_await next.arrived.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<Status> serve_requests(WebSocket& ws, const SecretBuffer& key, const BridgeHandles& handles,
                                       asio::thread_pool& workers) {
  auto next = std::make_shared<NextRequest>(ws.get_executor());
  const HandlerContext context{handles, workers, next->peer_gone};
  // Every way out with a read in flight closes the socket and lets that read end first.
  auto finish = [&ws, next](Status status) -> asio::awaitable<Status> {
    if (!next->done) {
      drop(ws);
      co_await await_read(*next);
    }
    co_return status;
  };
  read_next(ws, next);
  for (;;) {
    co_await await_read(*next);
    if (next->ec) {
      if (!peer_went_away(next->ec)) log().error("WebSocket error: {}", next->ec.message());
      co_return Status{};
    }
    const bool text = next->text;
    beast::flat_buffer buffer = std::move(next->buffer);
    read_next(ws, next);
    if (!text) continue;  // binary messages carry nothing for us
    auto reply = co_await answer(text_of(buffer), key, context);
    if (!reply) co_return co_await finish(std::unexpected(reply.error()));
    if (!*reply || next->peer_gone) continue;  // nothing to send, or nobody left to send it to
    if (auto sent = co_await send_reply(ws, key, **reply); !sent) co_return co_await finish(sent);
  }
}

}  // namespace

asio::awaitable<Status> handle_connection(Socket socket, BridgeHandles handles, asio::thread_pool& workers) {
  WebSocket ws(std::move(socket));
  ws.text(true);
  ws.read_message_max(kMaxMessageBytes);
  error_code ec;
  co_await upgrade(ws, ec);
  if (ec) co_return fail(fmt::format("WebSocket handshake failed: {}", ec.message()));
  if (!co_await authenticate(ws, handles.token->view())) co_return Status{};
  auto key = session_key_from_token(handles.token->view());
  if (!key) co_return std::unexpected(key.error());
  co_return co_await serve_requests(ws, *key, handles, workers);
}

}  // namespace hollistern::app::bridge
