// The bridge connection loop through the independent Python client: authentication and its
// refusals, sealed requests and replies, malformed input, frames that do not open, and the records
// of connections that end in an error.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app_testing/bridge_test_support.h"
#include "bridge/connection.h"
#include "hollistern/testing/captured_stderr.h"

namespace hollistern::app::testing {
namespace {

using nlohmann::json;

// Both texts are compared whole, so a change of member order or spacing in the reply fails the
// tests even if the JSON means the same.
const std::string kRefusal = R"({"type":"error","message":"unauthorized"})";
const std::string kPing = R"({"type":"ping"})";
// The tests that do not call unlock expect this answer: a locked session has no time left to
// report, so the member is there but null.
const std::string kLockedPong = R"({"type":"pong","session_locked":true,"time_until_lock":null})";

class BridgeConnectionTest : public BridgeFixture {
 protected:
  // The clients and raw connections below need a listening socket, so the server is started before
  // each test body runs.
  void SetUp() override { start_server(); }
};

// Every refusal is the plain reply, then the socket closes without a reply of any other kind.
TEST_F(BridgeConnectionTest, FirstMessagesThatAreNotTheRightAuthAreRefusedInPlainText) {
  // The cast to unsigned char matters because std::toupper is undefined for negative values of
  // plain char. Digits pass through unchanged, so the result differs from the real token in its
  // letters alone.
  std::string upper = token_text_;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string other = std::string(64, 'a');
  struct Case {
    std::string name;
    json script;
  };
  // The right token stands in key_token in each case, so what varies is the first message itself.
  // A null token leaves the first message to the steps. Three of the cases carry something
  // otherwise valid, the real token in a binary or a sealed message and a well-formed ping, and
  // are still refused.
  const std::vector<Case> cases = {
      {"wrong token", {{"token", other}, {"key_token", token_text_}, {"steps", {recv(), recv()}}}},
      {"upper-case token", {{"token", upper}, {"key_token", token_text_}, {"steps", {recv(), recv()}}}},
      {"binary first",
       {{"token", nullptr},
        {"key_token", token_text_},
        {"steps",
         {{{"op", "binary"}, {"data", R"({"type":"auth","token":")" + token_text_ + "\"}"}}, recv(), recv()}}}},
      {"sealed first",
       {{"token", nullptr},
        {"key_token", token_text_},
        {"steps", {sealed(R"({"type":"auth","token":")" + token_text_ + "\"}"), recv(), recv()}}}},
      {"ping first", {{"token", nullptr}, {"key_token", token_text_}, {"steps", {plain(kPing), recv(), recv()}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = run_bridge_client(c.script);
    // Each recv step reports one event: the first takes the refusal, the second sees the socket
    // close.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "text");
    EXPECT_EQ(events[0]["text"], kRefusal);
    EXPECT_EQ(events[1]["event"], "closed");
  }
}

TEST_F(BridgeConnectionTest, SilenceIsRefusedAfterTheWaitThenClosed) {
  // The first recv waits 8 seconds, longer than the 6.0 allowed below, so a refusal that comes
  // late still arrives as text and fails on its time instead of showing up as a client timeout.
  const auto events = run_bridge_client({{"token", nullptr}, {"key_token", token_text_}, {"steps", {recv(8), recv()}}});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["text"], kRefusal);
  // The lower bound shows that the server really waited for a first message; the upper one leaves
  // room for a slow machine.
  EXPECT_GE(events[0]["elapsed"].get<double>(), 2.9);
  EXPECT_LT(events[0]["elapsed"].get<double>(), 6.0);
  EXPECT_EQ(events[1]["event"], "closed");
}

TEST_F(BridgeConnectionTest, RightAuthGetsNothingThenSealedPingsGetSealedPongsInOrder) {
  // The half-second recv has to run out before the pings are sent, which shows that a successful
  // authentication is not acknowledged. It also takes event 0, so the two pongs are events 1 and
  // 2.
  const auto events = run_bridge_client(authenticated({recv(0.5), sealed(kPing), sealed(kPing), recv(), recv()}));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "timeout");
  for (int i : {1, 2}) {
    EXPECT_EQ(events[i]["event"], "text");
    // "text" is what came over the socket and "opened" what it decrypts to; the prefix shows that
    // the pong did not travel in plain text.
    EXPECT_TRUE(events[i]["text"].get<std::string>().starts_with("ENC:"));
    EXPECT_EQ(events[i]["opened"], kLockedPong);
  }
}

TEST_F(BridgeConnectionTest, PingWhileUnlockedReportsTheSecondsLeft) {
  session_->unlock();
  // The time comes from the fixture's clock, so the test does not wait. The session locks 300
  // seconds after the unlock here: 300 - 61 leaves the 239 expected below.
  clock_.advance(std::chrono::seconds(61));
  const auto events = run_bridge_client(authenticated({sealed(kPing), recv()}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["opened"], R"({"type":"pong","session_locked":false,"time_until_lock":239})");
}

// Replies that keep the connection open; each case ends with a ping that must still be answered.
TEST_F(BridgeConnectionTest, MalformedRequestsGetASealedErrorAndTheConnectionStaysUsable) {
  struct Case {
    std::string name;
    json step;
    std::string reply;  // empty: no reply at all
  };
  // "unknown type" gives a fragment because the full text goes on to list the known kinds. A
  // binary message and a second auth are dropped silently, although either would be easy to
  // mistake for an error case.
  const std::vector<Case> cases = {
      {"plain request", plain(kPing), R"({"type":"error","message":"Invalid message format: not encrypted"})"},
      {"damaged prefix", plain("ENX:" + kPing),
       R"({"type":"error","message":"Invalid message format: not encrypted"})"},
      {"not JSON", sealed("hello"),
       R"({"type":"error","message":"Invalid message format: expected value at line 1 column 1"})"},
      {"unknown type", sealed(R"({"type":"launch"})"), "Invalid message format: unknown variant `launch`"},
      {"missing field", sealed(R"({"type":"get_site_metadata","site":"a.com"})"),
       R"({"type":"error","message":"Invalid message format: missing field `username`"})"},
      {"binary message", {{"op", "binary"}, {"data", kPing}}, ""},
      {"second auth", sealed(R"({"type":"auth","token":"x"})"), ""},
      {"a handler's own answer", sealed(R"({"type":"get_active_passkey_for_rp","rp_id":"a.com"})"),
       R"({"type":"active_passkey","credential_id":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two receives cover both outcomes. With a reply expected they take that reply and then the
    // pong; without one they take the pong and then time out.
    const auto events = run_bridge_client(authenticated({c.step, sealed(kPing), recv(), recv()}));
    ASSERT_FALSE(events.empty());
    // Index of the pong among the events: 1 behind a reply, 0 where the step is ignored.
    std::size_t next = 0;
    if (!c.reply.empty()) {
      ASSERT_EQ(events.size(), 2u);
      const std::string opened = events[0]["opened"];
      // A reply that starts with a brace is a whole message and is compared exactly; anything else
      // is a part that has to occur in the opened text.
      if (c.reply.starts_with("{")) {
        EXPECT_EQ(opened, c.reply);
      } else {
        EXPECT_NE(opened.find(c.reply), std::string::npos) << opened;
      }
      next = 1;
    } else {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1]["event"], "timeout");  // nothing beside the pong
    }
    EXPECT_EQ(events[next]["opened"], kLockedPong);
  }
}

TEST_F(BridgeConnectionTest, FramesThatDoNotOpenCloseTheConnectionWithoutAReply) {
  for (const std::string op : {"tampered", "foreign"}) {
    SCOPED_TRACE(op);
    // The valid ping behind the bad frame is there to catch a server that skips the frame and
    // carries on: it would answer, and the single recv would report text instead of the close.
    const auto events = run_bridge_client(authenticated({{{"op", op}, {"data", kPing}}, sealed(kPing), recv()}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "closed");
  }
}

// Whether `text` shows up on the captured standard error within a few seconds: the connection's
// task writes its record after the peer has seen the connection end.
bool written_soon(const hollistern::testing::CapturedStderr& captured, const std::string& text) {
  // The steady clock keeps the deadline independent of changes to the system time. The text is
  // looked for before the deadline is checked, so a record that is already there returns true at
  // once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (captured.text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A raw connection to the bridge socket, or -1.
int connect_raw() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
  // function that returns one. Callers check for -1 themselves.
  EXPECT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed above and the copy stops one byte short of the array, so the path stays
  // terminated whatever its length.
  std::strncpy(address.sun_path, bridge::get_ipc_socket_path().c_str(), sizeof address.sun_path - 1);
  const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  EXPECT_EQ(connected, 0) << std::strerror(errno);
  if (connected != 0) ::close(fd);
  // On success the caller owns the descriptor and has to close it.
  return connected == 0 ? fd : -1;
}

// Seconds until the server closes `fd` (reads return end of file), or nothing within `limit`.
std::optional<double> seconds_until_closed(int fd, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
  char buffer[256];
  for (;;) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (spent >= limit) return std::nullopt;
    // The timeout is what remains of the limit, at least one millisecond because spent is below
    // limit here. A timeout or an interrupted poll goes back to the top, where the limit is
    // checked again.
    if (::poll(&watched, 1, static_cast<int>((limit - spent).count())) <= 0) continue;
    // Bytes that arrive are thrown away and the wait goes on, so a server that writes something
    // before closing is still measured up to the close. Zero is an orderly end; a reset gives a
    // negative result and counts as closed too.
    if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
}

// A peer that speaks no WebSocket: its opening line is sent, then everything until the server closes.
void send_instead_of_a_handshake(const std::string& text) {
  const int fd = connect_raw();
  ASSERT_GE(fd, 0);
  // MSG_NOSIGNAL turns a write to a closed socket into an error return; otherwise SIGPIPE would
  // end the whole test program.
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  char buffer[256];
  // This blocks without a limit until the server ends the connection, so the descriptor is not
  // closed from this side first.
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

TEST_F(BridgeConnectionTest, ARefusedAndABrokenConnectionEachWriteTheirRecord) {
  // Common start of both records. The handshake case also pins the words that follow; the broken
  // frame checks this part alone.
  const std::string record = "[hollistern_app_lib::ipc_server] [error] Error handling connection: ";
  {
    // Each block makes a capture of its own, so the record of the first connection cannot satisfy
    // the search for the second.
    hollistern::testing::CapturedStderr captured;
    send_instead_of_a_handshake("HELLO\r\n\r\n");
    EXPECT_TRUE(written_soon(captured, record + "WebSocket handshake failed: ")) << captured.text();
  }
  {
    hollistern::testing::CapturedStderr captured;
    const auto events = run_bridge_client(authenticated({{{"op", "tampered"}, {"data", kPing}}, recv()}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "closed");
    EXPECT_TRUE(written_soon(captured, record)) << captured.text();
  }
}

TEST_F(BridgeConnectionTest, ManyConnectionsAtOnceAreAllServed) {
  // One slot per client, all created before the threads start. The vector does not grow
  // afterwards, so the references held by the threads stay valid, and since each thread writes its
  // own slot no lock is needed.
  std::vector<std::unique_ptr<std::vector<json>>> results(8);
  std::vector<std::jthread> clients;
  for (auto& result : results) {
    // Capturing by reference is sound although the loop moves on: result is itself a reference, so
    // the lambda refers to the slot and not to the loop variable.
    clients.emplace_back([&] {
      result = std::make_unique<std::vector<json>>(
          run_bridge_client(authenticated({sealed(kPing), sealed(kPing), recv(), recv()})));
    });
  }
  // Destroying a jthread joins it, so all results are complete before they are read below.
  clients.clear();
  for (const auto& result : results) {
    ASSERT_EQ(result->size(), 2u);
    for (const auto& event : *result) EXPECT_EQ(event["opened"], kLockedPong);
  }
}

// Connections that never finish the upgrade, silent or half-way through it, are dropped after the
// upgrade's wait, so that they cannot pile up.
TEST_F(BridgeConnectionTest, AnUpgradeThatDoesNotCompleteInTimeIsDropped) {
  const int silent = connect_raw();
  const int halfway = connect_raw();
  ASSERT_GE(silent, 0);
  ASSERT_GE(halfway, 0);
  // The blank line that ends the headers is left out, so the server keeps waiting for the rest of
  // the request.
  const std::string partial = "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n";
  ASSERT_EQ(::send(halfway, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  for (const int fd : {silent, halfway}) {
    // Both connections were opened before the first wait, so the second figure covers what is left
    // after the first one closed. The 8-second limit lies above the 5.0 allowed, which tells a
    // late close from none at all.
    const auto closed = seconds_until_closed(fd, std::chrono::seconds(8));
    ASSERT_TRUE(closed.has_value()) << "still open";
    EXPECT_LT(*closed, 5.0);
    ::close(fd);
  }
}

// The bridge holds a bounded number of connections in every phase; one beyond is closed at once,
// and a place that frees up serves the next one.
TEST_F(BridgeConnectionTest, AConnectionBeyondTheLimitIsClosedAtAcceptAndAFreedPlaceIsServedAgain) {
  std::vector<int> held;
  // These connections send nothing, so they take up places while still short of the upgrade.
  for (std::size_t i = 0; i < bridge::kMaxConnections; ++i) {
    held.push_back(connect_raw());
    ASSERT_GE(held.back(), 0);
  }
  const int beyond = connect_raw();
  // The connect succeeds even beyond the limit, because the kernel completes it before the server
  // accepts. The refusal can therefore be seen only as a close afterwards.
  ASSERT_GE(beyond, 0);
  const auto closed = seconds_until_closed(beyond, std::chrono::seconds(2));
  EXPECT_TRUE(closed.has_value()) << "a connection beyond the limit was held";
  ::close(beyond);
  ::close(held.back());
  // Taken out of the list so that the loop at the end does not close the same number twice, which
  // could by then belong to another descriptor.
  held.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {  // the freed place is counted out soon
    const auto events = run_bridge_client(authenticated({sealed(kPing), recv()}));
    // An attempt made too early may yield another kind of event or none; value() gives an empty
    // string where "opened" is absent, so that counts as not served and is tried again.
    served = events.size() == 1 && events[0].value("opened", "") == kLockedPong;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
  for (const int fd : held) ::close(fd);
}

// Every text field has a byte limit, exactly the limit accepted; a longer field is refused before the
// request reaches its handler, and the connection goes on.
TEST_F(BridgeConnectionTest, TextFieldsLongerThanTheirLimitAreRefusedBeforeTheHandler) {
  session_->unlock();
  struct Case {
    std::string type;
    std::string field;
    std::size_t limit;
    json others;
  };
  const std::vector<Case> cases = {
      {"password_request", "username", 512, {{"session_id", "s"}, {"site", "a.example"}}},
      {"password_request", "site", 2048, {{"session_id", "s"}, {"username", "u"}}},
      {"password_request", "url", 2048, {{"session_id", "s"}, {"site", "a.example"}, {"username", "u"}}},
      {"password_request", "session_id", 1024, {{"site", "a.example"}, {"username", "u"}}},
      {"trigger_local_push_request", "user_agent", 1024, {{"site", "a.example"}, {"username", "u"}}},
      {"sso_credentials_request", "provider_etld", 2048, {{"session_id", "s"}}},
      {"totp_submitted", "totp_code", 1024, {{"session_id", "s"}, {"site", "a.example"}, {"username", "u"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.field);
    json at_limit = c.others;
    at_limit["type"] = c.type;
    // Each 'a' is one byte, so the length of the string is the byte count the limit refers to. For
    // username that is 512 bytes here and 513 in the message beyond it.
    at_limit[c.field] = std::string(c.limit, 'a');
    json beyond = at_limit;
    beyond[c.field] = std::string(c.limit + 1, 'a');
    events_->clear();
    // The refused message goes first and the accepted one follows on the same connection, so the
    // second answer also proves that the refusal did not close it.
    const auto events =
        run_bridge_client(authenticated({sealed(beyond.dump()), recv(30), sealed(at_limit.dump()), recv(30)}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        events[0]["opened"],
        fmt::format(R"({{"type":"error","message":"Invalid message format: Field `{}` is longer than {} bytes"}})",
                    c.field, c.limit));
    const std::string answered = events[1].value("opened", "");
    // What the handler answers to a made-up value is left open, an error included; it just must
    // not be the length refusal.
    EXPECT_EQ(answered.find("is longer than"), std::string::npos) << answered;
    EXPECT_FALSE(answered.empty());
  }
}

}  // namespace
}  // namespace hollistern::app::testing
