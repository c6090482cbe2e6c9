// The push connection task against the live local peer, on a clock the test moves: the register
// frame checked with OpenSSL, the token and the answers it keys (recomputed with OpenSSL's HMAC),
// requests and junk from the service, heartbeats and the silence limit, the back-off and the pause
// after a permanent refusal, the pin check, decisions kept across a reconnection, one connection per
// client, and the wait for a signing key. No test sleeps through a wait of the task: the clock moves.
#include "push_client/connection_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "app_testing/push_test_support.h"
#include "app_testing/session_test_support.h"
#include "hollistern/json.h"
#include "hollistern/testing/captured_stderr.h"
#include "hollistern/testing/fake_clock.h"
#include "push_client/answers.h"
#include "push_client/registration.h"
#include "setup/signing_key.h"

namespace hollistern::app::push_client {
namespace {

using namespace std::chrono_literals;
using hollistern::testing::PeerBehaviour;
using hollistern::testing::PeerConnection;
using hollistern::testing::PeerFrame;
using Connections = std::vector<PeerConnection>;

// Waits in real time for the task to act on what the test did; never for a wait of the task.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  // Uses the real clock on purpose: the fake one stands still while a test waits here, so a
  // deadline on it would never pass.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once and no needless pause
  // follows when it already holds.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}
// Gives the task time to do what it must not do.
void settle() { std::this_thread::sleep_for(50ms); }

// A missing member reads as an empty text, so a comparison fails with a message instead of a null
// pointer being followed.
std::string text_of(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member != nullptr ? std::string(member->as_string().view()) : std::string();
}

// Skips binary and control frames and any text that is not JSON, and keeps the order of arrival,
// so index 1 is the second frame of that type.
std::vector<json::Value> texts(const PeerConnection& connection, std::string_view type) {
  std::vector<json::Value> out;
  for (const auto& frame : connection.received) {
    if (frame.kind != PeerFrame::Kind::Text) continue;
    auto parsed = json::parse(frame.payload);
    if (parsed && text_of(*parsed, "type") == type) out.push_back(std::move(*parsed));
  }
  return out;
}

// The doubled braces are fmt's way to write a single one. expires_in counts from the timestamp,
// not from the clock.
std::string request_frame(std::string_view id, std::uint64_t timestamp, std::uint64_t expires_in,
                          std::string_view challenge = "ch-1") {
  return fmt::format(
      R"({{"type":"push_request","request_id":"{}","site":"example.com","username":"alice","ip_address":"10.0.0.1",)"
      R"("location":"Berlin","user_agent":"UA","challenge":"{}","timestamp":{},"expires_in":{}}})",
      id, challenge, timestamp, expires_in);
}
std::string success_frame(std::string_view token) {
  return fmt::format(
      R"({{"type":"register_success","device_id":"d","registration_token":"{}","server_version":"1","expires_at":9}})",
      token);
}

// Runs a real PushClient against a local TLS peer. The peer records each connection and its
// frames, the fake clock drives the task's waits, and the tests look at both ends.
class PushLoop : public ::testing::Test {
 protected:
  // The initializers rely on the order in which the members are declared: the trusted root and the
  // peer both use chain_, so it has to be built first.
  PushLoop()
      : chain_(hollistern::testing::make_chain()),
        trusted_{&chain_.root},
        peer_(testing::serve(chain_.chain_pem(), chain_.leaf)) {
    EXPECT_TRUE(delete_push_config());
    // The task does not connect without a signing key; the test about a missing key deletes this
    // one again.
    EXPECT_TRUE(setup::generate_signing_keypair());
  }
  ~PushLoop() override {
    // The client goes before the stored registration is deleted, so that its task is not at work
    // on the entry being removed.
    client_.reset();
    (void)delete_push_config();  // the next test starts without one either way
  }

  // An empty endpoint means the local peer, and without given pins the peer's own leaf key is
  // pinned. A test passes other values to make the connection fail.
  void make_client(std::string endpoint = {}, std::optional<cert_pin::Pins> pins = std::nullopt) {
    client_ = std::make_unique<PushClient>(
        clock_, PushService{endpoint.empty() ? peer_->url() : endpoint,
                            pins.value_or(cert_pin::Pins{testing::spki_of(chain_.leaf), cert_pin::Digest{}})});
    // Set before start, so that no event of the task can come before there is a receiver for it.
    client_->set_app_handle(events_);
  }
  void start(std::string endpoint = {}, std::optional<cert_pin::Pins> pins = std::nullopt) {
    make_client(std::move(endpoint), pins);
    // ASSERT_TRUE leaves only this helper; the calling test goes on and fails at its next wait.
    ASSERT_TRUE(client_->start());
  }
  ConnectionState state() const { return client_->get_state(); }
  // Looks at the state every millisecond, so a state that lasts for less than that can be missed;
  // use it for states in which the task waits.
  bool reaches(ConnectionState wanted) {
    return eventually([&] { return state() == wanted; });
  }
  std::size_t connection_count() const { return peer_->connections().size(); }
  // Tests the number of connections before indexing, so it can be called before the connection
  // exists. The count is a lower bound: more frames satisfy it too.
  bool frames_on(std::size_t connection, std::string_view type, std::size_t count) {
    return peer_->wait_until(
        [&](const Connections& c) { return c.size() > connection && texts(c[connection], type).size() >= count; });
  }
  // A refused upgrade is also a recorded connection, so the count alone would not show that the
  // peer accepted it.
  bool accepted(std::size_t count) {
    return peer_->wait_until([&](const Connections& c) { return c.size() >= count && c[count - 1].upgraded; });
  }
  // Dated by the fake clock and valid for 300 s, so it has not expired while a test moves the
  // clock by only a few seconds.
  PushRequest pending_request(std::string id, std::string challenge) const {
    const std::uint64_t now = clock_.unix_millis() / 1000;
    return PushRequest{std::move(id), "example.com",        "alice", "10.0.0.1", std::nullopt,
                       "UA",          std::move(challenge), now,     now + 300};
  }
  std::string device_id() const { return client_->get_config()->device_id; }

  // Declared before client_, and members are destroyed in reverse order: the clock, the peer and
  // the events outlast the client that uses them.
  hollistern::testing::FakeClock clock_;
  hollistern::testing::TestChain chain_;
  testing::TrustedRoots trusted_;
  std::unique_ptr<hollistern::testing::PushPeer> peer_;
  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  std::unique_ptr<PushClient> client_;
};

TEST_F(PushLoop, TheRegisterFrameIsSignedWithTheDeviceKey) {
  start();
  ASSERT_TRUE(frames_on(0, "register", 1));
  EXPECT_EQ(state(), ConnectionState::Connected);
  const PeerConnection connection = peer_->connections()[0];
  // Index 0 also shows that the register frame is the first thing sent on the connection.
  const std::string& payload = connection.received[0].payload;
  auto frame = json::parse(payload);
  ASSERT_TRUE(frame);
  std::vector<std::string> keys;
  for (const auto& member : frame->as_object()) keys.push_back(member.key);
  // Compares the order of the members as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"type", "device_id", "device_name", "client_version", "timestamp", "signature"}));
  const PushConfig config = *client_->get_config();
  EXPECT_EQ(text_of(*frame, "device_id"), config.device_id);
  EXPECT_EQ(text_of(*frame, "client_version"), "0.6.0");
  const std::uint64_t timestamp = frame->find("timestamp")->as_unsigned();
  EXPECT_EQ(timestamp, clock_.unix_millis() / 1000);

  const std::string signature = text_of(*frame, "signature");
  auto public_key = setup::get_signing_public_key();
  ASSERT_TRUE(public_key && *public_key);
  // "ed25519:" has 8 characters, the 32-byte key 64 hex digits, the colon 1 and the 64-byte
  // signature 128: 201 in all.
  ASSERT_EQ(signature.size(), 8 + 64 + 1 + 128);
  EXPECT_EQ(signature.substr(0, 8 + 64 + 1), "ed25519:" + **public_key + ":");
  // The signed text is rebuilt from the stored registration and the timestamp in the frame, so a
  // signature over any other values fails.
  const std::string signed_text =
      config.device_id + "\n" + config.device_name + "\n0.6.0\n" + std::to_string(timestamp);
  EXPECT_TRUE(testing::ed25519_signature_holds(**public_key, signed_text, signature.substr(8 + 64 + 1)));
}

TEST_F(PushLoop, TheIssuedTokenIsStoredAndKeysTheAnswersOnTheSameConnection) {
  start();
  ASSERT_TRUE(frames_on(0, "register", 1));
  ASSERT_TRUE(peer_->send(0, PeerFrame::text(success_frame("tok-1"))));
  // The handler stores the token before it fills the slot, and frames are handled in order, so
  // requests sent after this meet a known token.
  ASSERT_TRUE(eventually([] {
    auto stored = load_push_config();
    return stored && stored->registration_token.view() == "tok-1";
  }));
  // The same request twice: two entries, one answer for both.
  ASSERT_TRUE(peer_->send(0, PeerFrame::text(request_frame("q1", 1000, 120))));
  ASSERT_TRUE(peer_->send(0, PeerFrame::text(request_frame("q1", 1000, 120))));
  // The list is filled by the task's thread, so the test waits for it before reading an entry.
  ASSERT_TRUE(eventually([&] { return client_->get_pending_requests().size() == 2; }));
  EXPECT_EQ(client_->get_pending_requests()[0].expires_at, 1120u);
  // The event follows the entry: wait for the second one too.
  ASSERT_TRUE(eventually([&] { return events_->events().size() == 2u; }));
  EXPECT_TRUE(events_->events()[0].starts_with(R"(push-request {"request_id":"q1")"));

  // Expired long ago by the clock: the service judges that, the answer still goes.
  ASSERT_TRUE(client_->send_approval("q1", true));
  ASSERT_TRUE(frames_on(0, "push_approval", 1));
  const json::Value answer = texts(peer_->connections()[0], "push_approval")[0];
  EXPECT_EQ(text_of(answer, "request_id"), "q1");
  EXPECT_TRUE(answer.find("approved")->as_bool());
  // Recomputed from the token, the device's own id and the challenge of the listed request; the id
  // "d" in the service's message plays no part.
  EXPECT_EQ(text_of(answer, "challenge_response"),
            testing::hmac_sha256_hex("tok-1", "q1\n" + device_id() + "\ntrue\nch-1"));
  // One answer removes both entries with this id. That happens in the task, possibly after the
  // peer has seen the frame, so it is waited for.
  ASSERT_TRUE(eventually([&] { return client_->get_pending_requests().empty(); }));
  EXPECT_EQ(request_status(*client_, "q1"), ApprovalStatus::Approved);

  // An id never seen is answered over the empty challenge.
  ASSERT_TRUE(client_->send_approval("unknown", false));
  ASSERT_TRUE(frames_on(0, "push_approval", 2));
  const json::Value denial = texts(peer_->connections()[0], "push_approval")[1];
  EXPECT_FALSE(denial.find("approved")->as_bool());
  // The text ends with the newline before the empty challenge; without it the digest would differ.
  EXPECT_EQ(text_of(denial, "challenge_response"),
            testing::hmac_sha256_hex("tok-1", "unknown\n" + device_id() + "\nfalse\n"));
  EXPECT_EQ(request_status(*client_, "unknown"), ApprovalStatus::Denied);
}

TEST_F(PushLoop, JunkFramesChangeNothingAndAnEndedConnectionIsRetriedAfterFourSeconds) {
  start();
  ASSERT_TRUE(frames_on(0, "register", 1));
  // The binary frame carries a valid request, so it shows that only text frames are handled as
  // messages.
  for (PeerFrame junk : {PeerFrame::text("not json"), PeerFrame::text(R"({"type":"surprise"})"),
                         PeerFrame{PeerFrame::Kind::Binary, request_frame("b1", 1, 1), 1000},
                         PeerFrame{PeerFrame::Kind::Ping, "p", 1000}}) {
    ASSERT_TRUE(peer_->send(0, junk));
  }
  // Frames are read in order, so the answer to the last one, the ping, proves that the three
  // before it were read too.
  ASSERT_TRUE(peer_->wait_until([](const Connections& c) {
    return std::ranges::any_of(c[0].received, [](const PeerFrame& f) { return f.kind == PeerFrame::Kind::Pong; });
  })) << "the ping was answered, so every junk frame was read";
  EXPECT_TRUE(client_->get_pending_requests().empty());
  EXPECT_EQ(state(), ConnectionState::Connected);

  // A close, a reset, and the end of the stream each end the connection; the next attempt waits 4 s.
  const std::vector<std::function<void(std::size_t)>> endings{
      [&](std::size_t i) {
        ASSERT_TRUE(peer_->send(i, PeerFrame{PeerFrame::Kind::Close, "bye", 1000}));
      },
      [&](std::size_t i) { peer_->drop(i); },
  };
  for (std::size_t i = 0; i < endings.size(); ++i) {
    endings[i](i);
    ASSERT_TRUE(reaches(ConnectionState::Reconnecting)) << i;
    // One millisecond short of the delay no attempt may follow; the last millisecond then sets it
    // off.
    clock_.advance(4s - 1ms);
    settle();
    EXPECT_EQ(connection_count(), i + 1);
    clock_.advance(1ms);
    // Connections are counted from 1 here, so after ending number i + 1 the next is i + 2. The
    // wait is 4 s again the second time, as the successful connection in between reset the
    // back-off.
    ASSERT_TRUE(accepted(i + 2)) << i;
    ASSERT_TRUE(reaches(ConnectionState::Connected));
  }
}

TEST_F(PushLoop, AQuietConnectionSendsHeartbeatsAndASilentOneIsClosedAtNinetySeconds) {
  start();
  ASSERT_TRUE(frames_on(0, "register", 1));
  // Stops just before the 30 s interval, so a heartbeat sent too early would show.
  clock_.advance(30s - 1ms);
  settle();
  EXPECT_TRUE(texts(peer_->connections()[0], "heartbeat").empty());
  clock_.advance(1ms);
  ASSERT_TRUE(frames_on(0, "heartbeat", 1));
  clock_.advance(30s);
  ASSERT_TRUE(frames_on(0, "heartbeat", 2));
  // The clock now stands at 89.999 s. The client's own heartbeats at 30 and 60 s do not count as a
  // sign of life; only frames from the service do.
  clock_.advance(30s - 1ms);
  ASSERT_TRUE(frames_on(0, "heartbeat", 2));
  settle();
  EXPECT_EQ(state(), ConnectionState::Connected);
  clock_.advance(1ms);  // 90 s without a frame from the service
  ASSERT_TRUE(reaches(ConnectionState::Reconnecting));
}

TEST_F(PushLoop, APeerThatAnswersHeartbeatsStaysConnectedForTenMinutes) {
  peer_->set_responder([](const PeerFrame& received) -> std::vector<PeerFrame> {
    // The closing quote in the pattern keeps it from matching a longer type such as heartbeat_ack.
    if (received.payload.find(R"("type":"heartbeat")") == std::string::npos) return {};
    return {PeerFrame::text(R"({"type":"heartbeat_ack","server_time":1})")};
  });
  start();
  ASSERT_TRUE(frames_on(0, "register", 1));
  // 20 beats of 30 s make 600 s, far past the 90 s limit, which each acknowledgement must start
  // anew.
  for (std::size_t beat = 1; beat <= 20; ++beat) {
    clock_.advance(30s);
    ASSERT_TRUE(frames_on(0, "heartbeat", beat)) << beat;
    // If the clock moved before the acknowledgement was read, the silence would seem longer than
    // it was.
    settle();  // the acknowledgement is read before the clock moves on
  }
  EXPECT_EQ(connection_count(), 1u);
  EXPECT_EQ(state(), ConnectionState::Connected);
}

TEST_F(PushLoop, AnUnreachableServiceIsRetriedWithBackoffThatSaturates) {
  hollistern::testing::CapturedStderr captured;
  // An attempt that reaches nobody leaves no trace at the peer, so attempts are counted by their
  // line in the log.
  const auto failures = [&] {
    const std::string text = captured.text();
    std::size_t count = 0;
    constexpr std::string_view kLine = "[PushClient] Connection failed: Failed to connect to localhost:";
    for (std::size_t at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at + 1)) ++count;
    return count;
  };
  // The address is read first because the next line destroys the peer.
  const std::string unreachable = peer_->url();
  peer_.reset();  // nothing listens on its port any more
  start(unreachable);
  ASSERT_TRUE(eventually([&] { return failures() == 1; }));
  std::size_t seen = 1;
  // The delay doubles from 4 s, and 64 s are cut to 60. Each wait is checked from both sides:
  // nothing 1 ms before its end, one attempt at its end.
  for (auto delay : {4s, 8s, 16s, 32s, 60s, 60s}) {
    ASSERT_TRUE(reaches(ConnectionState::Reconnecting));
    clock_.advance(delay - 1ms);
    settle();
    EXPECT_EQ(failures(), seen) << delay.count();
    clock_.advance(1ms);
    ASSERT_TRUE(eventually([&] { return failures() == seen + 1; })) << delay.count();
    ++seen;
  }
  // However many attempts failed before, the wait stays 60 s.
  client_->connection_shares().reconnect_attempts->store(10'000);
  ASSERT_TRUE(reaches(ConnectionState::Reconnecting));
  clock_.advance(60s);
  ASSERT_TRUE(eventually([&] { return failures() == seen + 1; }));
  ASSERT_TRUE(reaches(ConnectionState::Reconnecting));
  clock_.advance(60s - 1ms);
  settle();
  EXPECT_EQ(failures(), seen + 1);
  clock_.advance(1ms);
  ASSERT_TRUE(eventually([&] { return failures() == seen + 2; }));
}

TEST_F(PushLoop, APermanentRefusalPausesTenMinutesAndStopEndsThePause) {
  hollistern::testing::CapturedStderr captured;
  // Counts how often a line was logged, so the test can wait for the next pause and not find an
  // earlier one.
  const auto count = [&](std::string_view line) {
    const std::string text = captured.text();
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  constexpr std::string_view kPermanent =
      "[PushClient] Server returned a permanent error — push notifications unavailable. Will retry in 10 minutes.";
  const std::vector<std::pair<unsigned, std::string>> refusals{
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {410, "Gone"}};
  peer_->set_behaviour({.upgrade = PeerBehaviour::Upgrade::Refuse, .status = 401, .greeting = {}});
  start();
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    const auto& [status, reason] = refusals[i];
    ASSERT_TRUE(eventually([&] { return count(kPermanent) == i + 1; })) << status;
    EXPECT_EQ(count(fmt::format("[PushClient] Connection failed: HTTP error: {} {}", status, reason)), 1u);
    // A permanent refusal is no back-off: the state is Disconnected, not Reconnecting, and the
    // attempt counter stays at 0.
    EXPECT_EQ(state(), ConnectionState::Disconnected);
    EXPECT_EQ(client_->connection_shares().reconnect_attempts->load(), 0u);
    if (i + 1 < refusals.size()) {
      // The next answer is set before the clock moves, because the peer has to have it ready when
      // the pause ends.
      peer_->set_behaviour(
          {.upgrade = PeerBehaviour::Upgrade::Refuse, .status = refusals[i + 1].first, .greeting = {}});
    }
    clock_.advance(600s - 1ms);
    settle();
    EXPECT_EQ(connection_count(), i + 1) << "an attempt before the pause was over";
    // The last round leaves 1 ms of the pause open, so the stop below reaches the task while it is
    // still waiting.
    if (i + 1 == refusals.size()) break;
    clock_.advance(1ms);
    ASSERT_TRUE(peer_->wait_for_connections(i + 2));
  }
  // A stop takes effect in the pause, without moving the clock.
  ASSERT_TRUE(client_->stop());
  // A stop may still be accepted while the task is ending. Only the failed send shows that the
  // task and its receiver are gone, so the test repeats it until then.
  ASSERT_TRUE(eventually([&] {
    auto again = client_->stop();
    return !again && again.error().message() == kSendShutdownFailed;
  }));
  EXPECT_EQ(state(), ConnectionState::Disconnected);
}

TEST_F(PushLoop, AServerErrorAndAPinMismatchBackOffAndAPlainAddressNeverConnects) {
  hollistern::testing::CapturedStderr captured;
  // Unlike the four permanent refusals, a 500 is worth retrying: it counts an attempt and backs
  // off.
  peer_->set_behaviour({.upgrade = PeerBehaviour::Upgrade::Refuse, .status = 500, .greeting = {}});
  start();
  ASSERT_TRUE(reaches(ConnectionState::Reconnecting));
  EXPECT_EQ(client_->connection_shares().reconnect_attempts->load(), 1u);
  EXPECT_NE(captured.text().find("[PushClient] Connection failed: HTTP error: 500 Internal Server Error"),
            std::string::npos);
  // Each part of this test begins with a new client and no stored registration, so nothing carries
  // over from the part before.
  client_.reset();
  ASSERT_TRUE(delete_push_config());

  // Neither digest is that of the peer's key, so the handshake fails although the certificate
  // chain itself is trusted.
  start({}, cert_pin::Pins{cert_pin::Digest{1}, cert_pin::Digest{2}});
  ASSERT_TRUE(reaches(ConnectionState::Reconnecting));
  const std::string text = captured.text();
  // The reason is searched from this position on, so it must follow the handshake line and cannot
  // come from earlier output.
  const std::size_t line = text.find("[PushClient] Connection failed: TLS handshake with localhost failed: ");
  ASSERT_NE(line, std::string::npos) << text;
  EXPECT_NE(text.find("SPKI pin mismatch", line), std::string::npos) << text;
  client_.reset();
  ASSERT_TRUE(delete_push_config());

  const std::size_t before = connection_count();
  start("ws://localhost:" + std::to_string(peer_->port()) + "/ws");
  ASSERT_TRUE(reaches(ConnectionState::Reconnecting));
  EXPECT_NE(captured.text().find("[PushClient] Connection failed: Invalid push address ws://"), std::string::npos);
  clock_.advance(4s);
  // The counter going from 1 to 2 proves that a second attempt was made; the unchanged number of
  // connections proves that it never reached the peer.
  ASSERT_TRUE(eventually([&] { return client_->connection_shares().reconnect_attempts->load() == 2; }));
  EXPECT_EQ(connection_count(), before);
}

TEST_F(PushLoop, ADecisionMadeWhileDisconnectedReachesTheServiceAfterTheReconnect) {
  peer_->set_behaviour({.upgrade = PeerBehaviour::Upgrade::Refuse, .status = 500, .greeting = {}});
  start();
  ASSERT_TRUE(reaches(ConnectionState::Reconnecting));
  client_->add_pending_request(pending_request("k1", "ch-k1"));
  client_->add_pending_request(pending_request("k2", "ch-k2"));
  // Succeeds without a connection because the decision is only queued; the answer is computed and
  // sent later.
  ASSERT_TRUE(client_->send_approval("k1", true));
  ASSERT_TRUE(client_->send_approval("k2", false));
  // The second request goes elsewhere meanwhile: its answer is of no use any more.
  remove_pending_requests(*client_->connection_shares().pending_requests, "k2");
  settle();
  // The status changes once the answer has been sent, not when the user decides.
  EXPECT_EQ(request_status(*client_, "k1"), ApprovalStatus::Pending);

  peer_->set_behaviour({.upgrade = PeerBehaviour::Upgrade::Accept, .status = 0, .greeting = {}});
  // Issues a token as soon as the client registers; without one the kept decision could not be
  // keyed and would go on waiting.
  peer_->set_responder([](const PeerFrame& received) -> std::vector<PeerFrame> {
    if (received.payload.find(R"("type":"register")") == std::string::npos) return {};
    return {PeerFrame::text(success_frame("tok-2"))};
  });
  clock_.advance(4s);
  // Index 1 is the connection after the reconnect; the refused attempt holds index 0.
  ASSERT_TRUE(frames_on(1, "push_approval", 1));
  const json::Value answer = texts(peer_->connections()[1], "push_approval")[0];
  EXPECT_EQ(text_of(answer, "request_id"), "k1");
  EXPECT_EQ(text_of(answer, "challenge_response"),
            testing::hmac_sha256_hex("tok-2", "k1\n" + device_id() + "\ntrue\nch-k1"));
  ASSERT_TRUE(eventually([&] { return request_status(*client_, "k1") == ApprovalStatus::Approved; }));
  settle();
  // k2 was no longer in the list when the connection came back, so its queued denial was dropped
  // and one answer remains.
  EXPECT_EQ(texts(peer_->connections()[1], "push_approval").size(), 1u);
}

TEST_F(PushLoop, AnAnswerWaitsUntilTheServiceIssuesAToken) {
  start();
  ASSERT_TRUE(frames_on(0, "register", 1));
  client_->add_pending_request(pending_request("w1", "ch-w1"));
  // The connection is up, so only the missing token can hold this answer back.
  ASSERT_TRUE(client_->send_approval("w1", true));
  settle();
  EXPECT_TRUE(texts(peer_->connections()[0], "push_approval").empty()) << "no token is known yet";
  ASSERT_TRUE(peer_->send(0, PeerFrame::text(success_frame("tok-3"))));
  // No second call is needed: the arrival of the token releases the waiting answer, keyed with
  // that token.
  ASSERT_TRUE(frames_on(0, "push_approval", 1));
  EXPECT_EQ(text_of(texts(peer_->connections()[0], "push_approval")[0], "challenge_response"),
            testing::hmac_sha256_hex("tok-3", "w1\n" + device_id() + "\ntrue\nch-w1"));
}

TEST_F(PushLoop, TwoStartsInARowLeaveOneConnection) {
  start();
  // The first connection must be open before the second start, or the test would not show that the
  // second start ends it.
  ASSERT_TRUE(accepted(1));
  ASSERT_TRUE(client_->start());
  ASSERT_TRUE(accepted(2));
  ASSERT_TRUE(peer_->wait_until([](const Connections& c) { return c[0].ended; }));
  settle();
  // A copy of the peer's records at this moment; the last check of this test reads it and so does
  // not see what follows the stop.
  const auto connections = peer_->connections();
  EXPECT_EQ(connections.size(), 2u);
  EXPECT_FALSE(connections[1].ended);
  EXPECT_EQ(state(), ConnectionState::Connected);
  // The first task's channel is gone: the stop reaches the second one.
  ASSERT_TRUE(client_->stop());
  ASSERT_TRUE(peer_->wait_until([](const Connections& c) { return c[1].ended; }));
  EXPECT_EQ(state(), ConnectionState::Disconnected);
  EXPECT_TRUE(texts(connections[1], "push_approval").empty());
}

TEST_F(PushLoop, WithoutASigningKeyTheTaskWaitsQuietlyUntilOneExists) {
  hollistern::testing::CapturedStderr captured;
  // Removes the key that the fixture made for every test.
  setup::delete_signing_key();
  start();
  ASSERT_TRUE(
      eventually([&] { return captured.text().find("[PushClient] No signing key available") != std::string::npos; }));
  for (int i = 0; i < 3; ++i) {
    // The task looks for a key every 5 s; three rounds without one must add neither log lines nor
    // connections.
    clock_.advance(5s);
    settle();
  }
  const std::string text = captured.text();
  // The first and the last match are the same, so the line was logged exactly once.
  EXPECT_EQ(text.find("[PushClient] No signing key available"), text.rfind("[PushClient] No signing key available"));
  EXPECT_EQ(state(), ConnectionState::Disconnected);
  EXPECT_EQ(connection_count(), 0u);
  ASSERT_TRUE(setup::generate_signing_keypair());
  // The next look finds the new key, so the task registers without a second start.
  clock_.advance(5s);
  ASSERT_TRUE(frames_on(0, "register", 1));
}

TEST_F(PushLoop, StopEndsABackoffWaitAtOnce) {
  peer_->set_behaviour({.upgrade = PeerBehaviour::Upgrade::Refuse, .status = 500, .greeting = {}});
  start();
  ASSERT_TRUE(reaches(ConnectionState::Reconnecting));
  // The clock does not move, so the 4 s wait cannot end by itself: only the stop can bring the
  // state to Disconnected.
  ASSERT_TRUE(client_->stop());
  ASSERT_TRUE(reaches(ConnectionState::Disconnected));
  // The channel closes when the task ends, perhaps a moment after the state has changed; from then
  // on both a stop and an approval fail.
  ASSERT_TRUE(eventually([&] { return !client_->stop(); }));
  EXPECT_FALSE(client_->send_approval("x", true));
  // Only the refused attempt from the start; the stop did not set off another.
  EXPECT_EQ(connection_count(), 1u);
}

}  // namespace
}  // namespace hollistern::app::push_client
