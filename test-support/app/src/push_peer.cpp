// The push peer: one session coroutine per connection on the TLS listener's thread, one writer per
// upgraded connection so that the test's frames and the responder's answers never overlap on the
// socket, and the records behind one lock with a condition for the test to wait on.
#include "app_testing/push_peer.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <vector>

namespace hollistern::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using WebSocket = websocket::stream<TlsStream>;

// One upgraded connection and what waits to be written on it.
struct Live {
  explicit Live(TlsStream&& stream) : ws(std::move(stream)) {}
  WebSocket ws;
  std::deque<std::pair<PeerFrame, std::function<void(bool)>>> outbox;
  // True from the spawn of drain until it finds the outbox empty, so that at most one drain runs
  // per connection.
  bool writing = false;
  bool close_recorded = false;
};

asio::awaitable<bool> write_one(WebSocket& ws, const PeerFrame& frame) {
  error_code ec;
  switch (frame.kind) {
    case PeerFrame::Kind::Text:
    case PeerFrame::Kind::Binary:
      ws.text(frame.kind == PeerFrame::Kind::Text);
      co_await ws.async_write(asio::buffer(frame.payload), asio::redirect_error(asio::use_awaitable, ec));
      break;
    case PeerFrame::Kind::Ping:
      co_await ws.async_ping(websocket::ping_data(frame.payload.c_str()),
                             asio::redirect_error(asio::use_awaitable, ec));
      break;
    case PeerFrame::Kind::Pong:
      co_await ws.async_pong(websocket::ping_data(frame.payload.c_str()),
                             asio::redirect_error(asio::use_awaitable, ec));
      break;
    case PeerFrame::Kind::Close:
      co_await ws.async_close(
          websocket::close_reason(static_cast<websocket::close_code>(frame.close_code), frame.payload.c_str()),
          asio::redirect_error(asio::use_awaitable, ec));
      break;
  }
  co_return !ec;
}

// Holds its own reference, so the stream outlives a write in progress even after ended() has let
// go of it. A frame queued during a write is sent by this same loop. After a failed write the loop
// goes on, and each later frame gets its own result.
asio::awaitable<void> drain(std::shared_ptr<Live> live) {
  while (!live->outbox.empty()) {
    auto [frame, done] = std::move(live->outbox.front());
    live->outbox.pop_front();
    // A close ends only when the client answers it, which it may do only after the test goes on.
    if (frame.kind == PeerFrame::Kind::Close && done) std::exchange(done, nullptr)(true);
    const bool sent = co_await write_one(live->ws, frame);
    if (done) done(sent);
  }
  // Nothing suspends between the last look at the outbox and this line, so no frame can be queued
  // in between and left without a writer.
  live->writing = false;
}

// On the listener's thread only.
void enqueue(const std::shared_ptr<Live>& live, PeerFrame frame, std::function<void(bool)> done) {
  live->outbox.emplace_back(std::move(frame), std::move(done));
  if (live->writing) return;
  live->writing = true;
  asio::co_spawn(live->ws.get_executor(), drain(live), asio::detached);
}

// Reads and drops whatever comes until the other side goes. The buffer is not in the coroutine's
// frame: GCC 12 takes Asio's allocation of a frame that large for a mismatched new and delete.
template <class Stream>
asio::awaitable<void> hold_until_gone(Stream& stream) {
  std::vector<char> sink(1024);
  for (;;) {
    error_code ec;
    co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

void PrintTo(const PeerFrame& frame, std::ostream* out) {
  static constexpr const char* kKinds[] = {"text", "binary", "ping", "pong", "close"};
  *out << kKinds[static_cast<int>(frame.kind)] << " \"" << frame.payload << "\"";
  if (frame.kind == PeerFrame::Kind::Close) *out << " " << frame.close_code;
}

// State common to the test's threads and the listener's thread. A connection is known by its
// index, the same in records and live. Records are only appended, so an index stays valid where a
// reference into the vector may not.
struct PushPeer::Shared {
  // Changes a record under the lock and wakes the waiters.
  template <class Change>
  void record(std::size_t index, Change&& change) {
    {
      std::lock_guard lock(mutex);
      change(records[index]);
    }
    changed.notify_all();
  }
  void ended(std::size_t index) {
    {
      std::lock_guard lock(mutex);
      records[index].ended = true;
      live[index].reset();
    }
    changed.notify_all();
  }

  asio::awaitable<void> serve(std::shared_ptr<TlsStream> stream, std::string remote);
  asio::awaitable<void> serve_frames(std::size_t index, std::shared_ptr<Live> live);

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Copied once as a connection starts, so a change reaches later connections only.
  PeerBehaviour behaviour;
  // Copied anew for each message, so a change also reaches connections already open. Empty means
  // no replies.
  Responder responder;
  std::vector<PeerConnection> records;
  std::vector<std::shared_ptr<Live>> live;  // by record; null unless upgraded and open
};

// Takes one connection from accept to its end. The record is made first, so that even a client
// that never finishes the handshake is counted, and each early way out goes through ended() to
// mark the record and wake the waiters.
asio::awaitable<void> PushPeer::Shared::serve(std::shared_ptr<TlsStream> stream, std::string remote) {
  std::size_t index = 0;
  PeerBehaviour chosen;
  {
    std::lock_guard lock(mutex);
    index = records.size();
    records.emplace_back();
    records.back().remote = std::move(remote);
    live.emplace_back();
    chosen = behaviour;
  }
  changed.notify_all();
  using Upgrade = PeerBehaviour::Upgrade;
  if (chosen.upgrade == Upgrade::SilentBeforeTls) {
    // Reads the raw socket beneath TLS, so the client's first handshake message is swallowed and
    // never answered.
    co_await hold_until_gone(beast::get_lowest_layer(*stream));
    co_return ended(index);
  }
  const bool tls_done = co_await accept_tls(*stream);
  // The name the client asked for is known also when it broke the handshake off.
  const char* sni = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
  record(index, [&](PeerConnection& c) {
    c.tls_done = tls_done;
    c.server_name = sni != nullptr ? sni : "";
  });
  if (!tls_done) co_return ended(index);
  if (chosen.upgrade == Upgrade::DropAfterTls) {
    beast::get_lowest_layer(*stream).close();
    co_return ended(index);
  }

  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  error_code ec;
  // The request is read here and not by the WebSocket stream, because its target and headers are
  // recorded and the silent and refusing cases decided before any upgrade. async_accept is given
  // the parsed request later.
  co_await http::async_read(*stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ended(index);
  record(index, [&](PeerConnection& c) {
    c.target = std::string(request.target());
    for (const auto& field : request)
      c.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  });
  if (chosen.upgrade == Upgrade::SilentAfterTls) {
    co_await hold_until_gone(*stream);
    co_return ended(index);
  }
  if (chosen.upgrade == Upgrade::Refuse) {
    http::response<http::string_body> response{static_cast<http::status>(chosen.status), request.version()};
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(*stream, response, asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(*stream).close();
    co_return ended(index);
  }

  // The TLS stream is moved into the Live here, so *stream must not be used past this point.
  auto connection = std::make_shared<Live>(std::move(*stream));
  // A shared pointer held by the callback would make the Live own itself and never be freed.
  Live* live_connection = connection.get();  // the callback lives in its stream
  // Runs inside a read on the stream, so pings, pongs and closes are recorded here only while
  // serve_frames is reading.
  connection->ws.control_callback(
      [this, index, live_connection](websocket::frame_type kind, beast::string_view payload) {
        PeerFrame frame{PeerFrame::Kind::Close, std::string(payload), 1000};
        if (kind == websocket::frame_type::close) {
          frame.close_code = static_cast<std::uint16_t>(live_connection->ws.reason().code);
          live_connection->close_recorded = true;
        } else {
          frame.kind = kind == websocket::frame_type::ping ? PeerFrame::Kind::Ping : PeerFrame::Kind::Pong;
        }
        record(index, [&](PeerConnection& c) { c.received.push_back(std::move(frame)); });
      });
  co_await connection->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ended(index);
  {
    // Both are set under one lock, so a test that sees upgraded can call send at once and find the
    // stream.
    std::lock_guard lock(mutex);
    records[index].upgraded = true;
    live[index] = connection;
  }
  changed.notify_all();
  // Nothing suspends after live is filled in, so the greeting is queued ahead of anything a test
  // posts through send.
  for (PeerFrame& frame : chosen.greeting) enqueue(connection, std::move(frame), nullptr);
  co_await serve_frames(index, connection);
}

asio::awaitable<void> PushPeer::Shared::serve_frames(std::size_t index, std::shared_ptr<Live> connection) {
  for (;;) {
    beast::flat_buffer buffer;
    error_code ec;
    co_await connection->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // The answer to a close this side began reaches the close, not the read.
      const auto& reason = connection->ws.reason();
      // Three cases meet here. A close the callback has already stored is skipped. A close that
      // answered ours is stored now from the stream's reason. A connection cut without a close
      // leaves the code at none, and only ended is set.
      if (!connection->close_recorded && reason.code != websocket::close_code::none) {
        PeerFrame close{PeerFrame::Kind::Close, std::string(reason.reason.data(), reason.reason.size()),
                        static_cast<std::uint16_t>(reason.code)};
        record(index, [&](PeerConnection& c) { c.received.push_back(std::move(close)); });
      }
      co_return ended(index);
    }
    PeerFrame frame{connection->ws.got_text() ? PeerFrame::Kind::Text : PeerFrame::Kind::Binary,
                    beast::buffers_to_string(buffer.data()), 1000};
    Responder answer;
    {
      std::lock_guard lock(mutex);
      records[index].received.push_back(frame);
      // Copied so that the call below runs without the lock; a responder can then call
      // connections() without a deadlock.
      answer = responder;
    }
    changed.notify_all();
    if (answer) {
      for (PeerFrame& reply : answer(frame)) enqueue(connection, std::move(reply), nullptr);
    }
  }
}

// The callback holds the Shared because serve is a member coroutine with nothing but a bare this:
// as long as the listener exists, so does the state its sessions use.
PushPeer::PushPeer(TlsListenerOptions tls) : shared_(std::make_shared<Shared>()) {
  listener_ = std::make_unique<TlsListener>(std::move(tls),
                                            [shared = shared_](std::shared_ptr<TlsStream> stream, std::string remote) {
                                              return shared->serve(std::move(stream), std::move(remote));
                                            });
}

PushPeer::~PushPeer() {
  listener_->stop();
  {
    // The open streams go while the listener's context still exists.
    std::lock_guard lock(shared_->mutex);
    shared_->live.clear();
  }
  listener_.reset();
}

std::uint16_t PushPeer::port() const { return listener_->port(); }

std::string PushPeer::url(const std::string& host, const std::string& path) const {
  return "wss://" + host + ":" + std::to_string(port()) + path;
}

void PushPeer::set_behaviour(PeerBehaviour behaviour) {
  std::lock_guard lock(shared_->mutex);
  shared_->behaviour = std::move(behaviour);
}

void PushPeer::set_responder(Responder responder) {
  std::lock_guard lock(shared_->mutex);
  shared_->responder = std::move(responder);
}

std::vector<PeerConnection> PushPeer::connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->records;
}

bool PushPeer::wait_until(const std::function<bool(const std::vector<PeerConnection>&)>& condition,
                          std::chrono::milliseconds timeout) const {
  // The condition runs with the lock held, so it must not call methods of the peer that take it.
  // It is tested before the first wait, so what has already happened counts, and once more at the
  // timeout.
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return condition(shared_->records); });
}

bool PushPeer::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until([count](const auto& records) { return records.size() >= count; }, timeout);
}

bool PushPeer::wait_for_frames(std::size_t connection, std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until(
      [connection, count](const auto& records) {
        // The size is tested first, so a connection not made yet just keeps the wait going. Pings,
        // pongs and closes count as frames too.
        return records.size() > connection && records[connection].received.size() >= count;
      },
      timeout);
}

// Must be called from a thread other than the listener's, since it blocks until that thread has
// done the write: from a responder it would wait out the ten seconds. For a close, true means only
// that drain took it up.
bool PushPeer::send(std::size_t connection, PeerFrame frame) {
  // Shared because std::function needs a copyable callback, and because the write may end after
  // this call has given up.
  auto sent = std::make_shared<std::promise<bool>>();
  auto result = sent->get_future();
  asio::post(listener_->context(), [shared = shared_, connection, frame = std::move(frame), sent]() mutable {
    std::shared_ptr<Live> live;
    {
      std::lock_guard lock(shared->mutex);
      if (connection < shared->live.size()) live = shared->live[connection];
    }
    if (!live) return sent->set_value(false);
    enqueue(live, std::move(frame), [sent](bool ok) { sent->set_value(ok); });
  });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  return result.get();
}

// Cuts the TCP connection with no close frame and no TLS shutdown. The pending read then fails,
// and serve_frames marks the record ended. This call may return before that, so a test that needs
// the mark has to wait for it with wait_until.
void PushPeer::drop(std::size_t connection) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(listener_->context(), [shared = shared_, connection, done] {
    std::shared_ptr<Live> live;
    {
      std::lock_guard lock(shared->mutex);
      if (connection < shared->live.size()) live = shared->live[connection];
    }
    error_code ignored;  // already closed is fine
    if (live) beast::get_lowest_layer(live->ws).socket().close(ignored);
    done->set_value();
  });
  finished.wait_for(std::chrono::seconds(10));
}

}  // namespace hollistern::testing
