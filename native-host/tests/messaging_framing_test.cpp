// Framing over real pipes: the 1 MiB limit both ways, empty and truncated frames, and the reply
// that is too large for a frame.
#include "messaging/framing.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "hollistern/testing/captured_stderr.h"

namespace hollistern::host::messaging {
namespace {

// Owns both ends of one pipe. A thread started by feed keeps a pointer to this object, so the
// tests join it before the Pipe goes out of scope.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    close_write();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  // Setting the slot to -1 makes a second call do nothing, so the destructor can follow a feed
  // that has already closed this end without closing a descriptor number that has since been
  // reused.
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Writes `bytes` from a thread of its own (a pipe holds far less than a frame), then closes.
  std::thread feed(std::string bytes) {
    // The bytes are moved into the closure, so the caller's string may die at once. The Pipe is
    // only pointed to and must outlive the thread.
    return std::thread([this, bytes = std::move(bytes)] {
      std::string_view left = bytes;
      while (!left.empty()) {
        const ssize_t n = ::write(fds_[1], left.data(), left.size());
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      close_write();
    });
  }
  // Returns only at end of file or on an error, so the write end must be closed by then or by
  // another thread, or this blocks for good.
  std::string drain() {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

// Copies the length in the machine's own byte order: on a little-endian host 10 becomes the bytes
// 0A 00 00 00.
std::string header(std::uint32_t length) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out;
}

std::string frame(std::string_view body) { return header(static_cast<std::uint32_t>(body.size())) + std::string(body); }

TEST(Messaging, AFrameOfTheLimitIsReadAndOneByteMoreIsNot) {
  {
    Pipe pipe;
    auto writer = pipe.feed(frame(std::string(kMaxMessageSize, 'x')));
    auto body = read_frame(pipe.read_end());
    writer.join();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), kMaxMessageSize);
  }
  Pipe pipe;
  // Announces 1048577 bytes but sends eight, so the refusal has to come from the header alone;
  // waiting for the body would end in an IO error instead.
  auto writer = pipe.feed(header(kMaxMessageSize + 1) + "the body");
  auto body = read_frame(pipe.read_end());
  writer.join();
  ASSERT_FALSE(body);
  EXPECT_EQ(fmt_messaging_error(body.error()), "Message too large: 1048577 bytes");
  EXPECT_EQ(pipe.drain(), "the body") << "no byte of the body was read";
}

TEST(Messaging, TheEndOfInputAnywhereInAFrameIsAnIoError) {
  // Nothing at all, two of the four header bytes, and five of ten promised body bytes: each ends
  // the same way.
  for (std::string input : {std::string(), std::string("\x05\x00", 2), header(10) + "short"}) {
    Pipe pipe;
    auto writer = pipe.feed(input);
    auto body = read_frame(pipe.read_end());
    writer.join();
    ASSERT_FALSE(body) << input.size();
    EXPECT_EQ(fmt_messaging_error(body.error()), "IO error: unexpected end of input");
  }
}

TEST(Messaging, AnEmptyBodyIsReadAndRefusedAsJson) {
  Pipe pipe;
  // A zero length is a valid frame, so the refusal comes from the JSON parser and its kind is
  // Json, not an IO error.
  auto writer = pipe.feed(header(0));
  hollistern::testing::CapturedStderr captured;
  auto request = read_message(pipe.read_end());
  writer.join();
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().kind, MessagingError::Kind::Json);
  EXPECT_TRUE(fmt_messaging_error(request.error()).starts_with("JSON error: EOF while parsing a value"))
      << fmt_messaging_error(request.error());
  EXPECT_EQ(captured.text(), "[Native Host] Received JSON: (0 bytes, not JSON)\n");
}

TEST(Messaging, TwoFramesInOneWriteAreReadInOrder) {
  Pipe pipe;
  // Both frames may already be waiting at the first read, so a reader that took more than the
  // announced length would swallow the second header.
  auto writer = pipe.feed(frame(R"({"action":"purge_all"})") + frame(R"(["remove_session","abc"])"));
  hollistern::testing::CapturedStderr captured;
  auto first = read_message(pipe.read_end());
  auto second = read_message(pipe.read_end());
  writer.join();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<request::PurgeAll>(*first));
  EXPECT_EQ(std::get<request::RemoveSession>(*second).session_id, "abc");
}

TEST(Messaging, RepliesAreFramedCompactAndATooLargeOneIsAnsweredWithItsSize) {
  Pipe pipe;
  ASSERT_TRUE(write_message(pipe.write_end(), Response::ok()));
  // {"success":true,"data":"…"} of exactly the limit.
  const std::size_t overhead = std::string_view(R"({"success":true,"data":""})").size();
  std::thread reader;
  std::string written;
  // The next reply is larger than the pipe holds, so something must be reading while it is
  // written. The first reply, 20 bytes with its header, fits without a reader.
  reader = std::thread([&] { written = pipe.drain(); });
  ASSERT_TRUE(
      write_message(pipe.write_end(), Response::ok(json::Value::string(std::string(kMaxMessageSize - overhead, 'a')))));
  hollistern::testing::CapturedStderr captured;
  // One more letter makes the reply 1048577 bytes. The call still succeeds, because a short error
  // reply is framed in its place.
  ASSERT_TRUE(write_message(pipe.write_end(),
                            Response::ok(json::Value::string(std::string(kMaxMessageSize - overhead + 1, 'a')))));
  // Must come before the join, since drain returns only once the write end is closed.
  pipe.close_write();
  reader.join();
  EXPECT_NE(captured.text().find("Response too large: 1048577 bytes"), std::string::npos);

  const std::string replacement = R"({"success":false,"error":"Response too large: 1048577 bytes"})";
  const std::string expected =
      frame(R"({"success":true})") +
      frame(R"({"success":true,"data":")" + std::string(kMaxMessageSize - overhead, 'a') + "\"}") + frame(replacement);
  EXPECT_EQ(written.size(), expected.size());
  // A plain comparison, so that a mismatch doesn't print two strings of a megabyte each.
  EXPECT_TRUE(written == expected);
}

TEST(Messaging, AClosedOutputIsAnIoError) {
  ::signal(SIGPIPE, SIG_IGN);  // as the host does
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // With no reader left the write fails with EPIPE, whose system text is the one expected below.
  auto written = write_message(fds[1], Response::ok());
  ::close(fds[1]);
  ASSERT_FALSE(written);
  EXPECT_EQ(fmt_messaging_error(written.error()), "IO error: Broken pipe");
}

}  // namespace
}  // namespace hollistern::host::messaging
