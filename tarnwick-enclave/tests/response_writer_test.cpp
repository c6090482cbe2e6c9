// The response writer over a real local stream socket pair (what the peer reads, a vanished peer)
// and over a scripted stream for the failures a socket cannot be made to produce on cue.
#include "types/response_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <csignal>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace hollistern::enclave {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

template <class Stream>
Status write_one(asio::io_context& io, Stream& stream, const EnclaveResponse& reply) {
  Status result = fail("the write never completed");
  asio::co_spawn(io, write_response(stream, reply),
                 [&](std::exception_ptr e, Status s) { result = e ? fail("the write threw") : std::move(s); });
  io.run();
  io.restart();
  return result;
}

// Everything the peer has received up to and including the first line feed.
std::string read_line(Socket& peer) {
  asio::streambuf buffer;
  asio::read_until(peer, buffer, '\n');
  return {asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data())};
}

struct SocketPair : ::testing::Test {
  asio::io_context io;
  Socket daemon{io};
  Socket app{io};
  void SetUp() override { asio::local::connect_pair(daemon, app); }
};

TEST_F(SocketPair, PeerReadsTheReplyAndItsLineFeed) {
  ASSERT_TRUE(write_one(io, daemon, response::SessionLocked{}));
  EXPECT_EQ(read_line(app), "{\"type\":\"SessionLocked\"}\n");

  ASSERT_TRUE(write_one(io, daemon, response::Error{"two\nlines"}));
  EXPECT_EQ(read_line(app), "{\"type\":\"Error\",\"message\":\"two\\nlines\"}\n");
}

// A reply far larger than the socket's buffer is sent in parts while the peer reads.
TEST_F(SocketPair, LargeReplyWaitsForThePeer) {
  const EnclaveResponse image = response::VerificationImage{Bytes(1 << 20, 255)};
  std::string received;
  std::thread reader([&] { received = read_line(app); });
  const Status written = write_one(io, daemon, image);
  reader.join();
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_EQ(received, serialize_response(image) + "\n");
}

// The process keeps running with the default SIGPIPE action: a send to a closed peer is an error.
TEST_F(SocketPair, ClosedPeerIsAnErrorNotASignal) {
  std::signal(SIGPIPE, SIG_DFL);
  app.close();
  const Status written = write_one(io, daemon, response::SessionLocked{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Failed to write response");
  ASSERT_NE(written.error().cause(), nullptr);
}

TEST_F(SocketPair, TextThatIsNotUtf8IsRefusedBeforeAnythingIsSent) {
  const Status written = write_one(io, daemon, response::Error{"bad \xff byte"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Failed to serialize response");

  daemon.close();  // the peer then sees the end of the stream, with no byte before it
  boost::system::error_code ec;
  char byte = 0;
  EXPECT_EQ(asio::read(app, asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

// A write stream that answers each write_some as scripted.
class ScriptedStream {
 public:
  enum class Step { TakeAll, TakeNothing, Fail };
  using executor_type = asio::io_context::executor_type;

  ScriptedStream(asio::io_context& io, std::deque<Step> script) : io_(io), script_(std::move(script)) {}
  executor_type get_executor() { return io_.get_executor(); }
  const std::string& received() const { return received_; }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          const Step step = script_.empty() ? Step::Fail : script_.front();
          if (!script_.empty()) script_.pop_front();
          boost::system::error_code ec;
          std::size_t taken = 0;
          if (step == Step::TakeAll) {
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
              received_.append(static_cast<const char*>(it->data()), it->size());
              taken += it->size();
            }
          } else if (step == Step::Fail) {
            ec = asio::error::broken_pipe;
          }
          asio::post(io_, [handler = std::move(handler), ec, taken]() mutable { handler(ec, taken); });
        },
        token, buffers);
  }

 private:
  asio::io_context& io_;
  std::deque<Step> script_;
  std::string received_;
};

TEST(ScriptedWrites, TheWholeLineGoesOutInOneWrite) {
  // Any second write would fail: the script holds one step.
  asio::io_context io;
  ScriptedStream stream(io, {ScriptedStream::Step::TakeAll});
  const Status written = write_one(io, stream, response::NoteDeleted{});
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_EQ(stream.received(), std::string(serialize_response(response::NoteDeleted{}).view()) + "\n");
}

TEST(ScriptedWrites, AFailedOrRefusedWriteIsAnError) {
  using Step = ScriptedStream::Step;
  struct Case {
    std::deque<Step> script;
    std::string_view message;
    std::string received;
  };
  const Case cases[] = {
      {{Step::Fail}, "Failed to write response", ""},
      {{Step::TakeNothing}, "Failed to write response", ""},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ScriptedStream stream(io, c.script);
    const Status written = write_one(io, stream, response::NoteDeleted{});
    ASSERT_FALSE(written) << c.message;
    EXPECT_EQ(written.error().message(), c.message);
    ASSERT_NE(written.error().cause(), nullptr);
    EXPECT_EQ(stream.received(), c.received);
  }
}

}  // namespace
}  // namespace hollistern::enclave
