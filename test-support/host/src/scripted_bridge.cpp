// The scripted bridge: Beast's server side, synchronous, on one thread.
#include "host_testing/scripted_bridge.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstring>
#include <fstream>

#include "hollistern/bridge_channel.h"
#include "hollistern/text.h"

namespace hollistern::testing {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Socket = asio::local::stream_protocol::socket;

// Plays the server end of the bridge protocol on a Unix socket. One thread accepts a connection,
// records its handshake, its auth text and one request, and answers as the script says, with
// frames sealed under a key derived from the token. The mutex guards the three records and the
// stop flag, which the test's thread shares with the serving one.
std::string seal(const SecretBuffer& key, std::string_view text) {
  auto frame =
      bridge::seal_frame(key.span(), crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return frame ? *frame : std::string();
}

// Reads until the client goes away.
void drain(websocket::stream<Socket>& ws) {
  // Reading also lets Beast handle the client's control frames. A close from the client ends the
  // loop as an error.
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (!ec) ws.read(buffer, ec);
}

}  // namespace

ScriptedBridge::Script ScriptedBridge::pong_then(Script others) {
  return [others = std::move(others)](std::string_view request) {
    // The text must match exactly; a ping with other spacing goes to `others`.
    if (request == R"({"type":"ping"})") return Reply{How::Sealed, R"({"type":"pong","session_locked":false})"};
    return others(request);
  };
}

ScriptedBridge::ScriptedBridge(std::filesystem::path runtime_dir, std::string token_file, Script script)
    : dir_(runtime_dir / "hollistern"), token_text_(text::trim_white_space(token_file)), script_(std::move(script)) {
  std::filesystem::create_directories(dir_);
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  std::ofstream(dir_ / "ws_auth_token", std::ios::binary | std::ios::trunc) << token_file;
  // A socket file left at this path would make bind fail.
  std::filesystem::remove(socket_path());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and its last byte is never written, so the path stays terminated; it
  // has to fit in the bytes before that.
  std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
    throw std::runtime_error("scripted bridge cannot listen at " + socket_path().string());
  }
  // Started last, once the socket listens and the members it uses are set; clients can connect as
  // soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

ScriptedBridge::~ScriptedBridge() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ::shutdown(listener_, SHUT_RDWR);
  // The shutdown wakes accept4, but a connection being served runs on until its client leaves, so
  // clients must be gone first. Closing the listener after the join keeps its descriptor valid for
  // the thread.
  thread_.join();
  ::close(listener_);
  std::filesystem::remove(socket_path());
}

std::vector<std::string> ScriptedBridge::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}
std::vector<std::string> ScriptedBridge::auths() const {
  std::lock_guard lock(mutex_);
  return auths_;
}
std::vector<std::string> ScriptedBridge::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedBridge::serve() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mutex_);
      // A failed accept ends the loop only during destruction; otherwise it is tried again.
      if (stopping_) return;
      continue;
    }
    serve_one(fd);
  }
}

void ScriptedBridge::serve_one(int fd) {
  asio::io_context io;
  Socket socket(io);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) return;
  asio::streambuf head;
  const std::size_t size = asio::read_until(socket, head, "\r\n\r\n", ec);
  if (ec) return;
  {
    std::lock_guard lock(mutex_);
    // The buffer may hold bytes past the blank line, so only `size` of them are recorded.
    handshakes_.push_back(std::string(static_cast<const char*>(head.data().data()), size));
  }
  websocket::stream<Socket> ws(std::move(socket));
  // The opening request has already been taken off the socket, so Beast gets it from the buffer.
  ws.accept(head.data(), ec);
  if (ec) return;

  boost::beast::flat_buffer buffer;
  ws.read(buffer, ec);
  if (ec) return;
  const std::string auth = boost::beast::buffers_to_string(buffer.data());
  // read() appends, so without this the request would start with the auth text.
  buffer.consume(buffer.size());
  {
    std::lock_guard lock(mutex_);
    auths_.push_back(auth);
  }
  ws.read(buffer, ec);
  if (ec) return;
  const std::string frame = boost::beast::buffers_to_string(buffer.data());

  // The comparison is on the exact text, and the refusal goes out only after the client's second
  // message. The auth is then recorded but the request is not.
  if (auth != R"({"type":"auth","token":")" + token_text_ + R"("})") {
    ws.text(true);
    ws.write(asio::buffer(std::string_view(R"({"type":"error","message":"unauthorized"})")), ec);
    return;
  }
  auto token = bridge::token_bytes_from_file_text(token_text_);
  if (!token) return;
  const SecretBuffer key = bridge::derive_session_key(token->span());
  auto opened = bridge::open_frame(key.span(), frame);
  // A message that does not open is still recorded and passed to the script, marked as such.
  const std::string request = opened ? std::string(opened->view()) : "<not a frame: " + frame + ">";
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  // Called on the serving thread without the lock, so a script may call requests() or auths(), but
  // state it shares with the test needs its own locking.
  const Reply reply = script_(request);
  ws.text(true);
  switch (reply.how) {
    case How::Sealed: ws.write(asio::buffer(seal(key, reply.text)), ec); break;
    case How::Plain: ws.write(asio::buffer(reply.text), ec); break;
    case How::WrongKey: {
      // This key is not derived from the token, so it differs from the one the client expects.
      SecretBuffer other(bridge::kSessionKeySize);
      ws.write(asio::buffer(seal(other, reply.text)), ec);
      break;
    }
    case How::Silent: drain(ws); return;
    case How::PingFrame:
      ws.ping({}, ec);
      drain(ws);
      return;
    // close() also waits for the client's side of the closing handshake, so no drain follows.
    case How::CloseFrame: ws.close(websocket::close_code::normal, ec); return;
    case How::Binary:
      ws.binary(true);
      ws.write(asio::buffer(reply.text), ec);
      break;
    // Destroying the stream closes the socket without a close frame.
    case How::Drop: return;
  }
  // Later messages on this connection are neither recorded nor answered, and the next client waits
  // until this one leaves.
  drain(ws);
}

}  // namespace hollistern::testing
