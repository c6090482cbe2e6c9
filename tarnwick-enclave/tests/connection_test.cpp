// The connection handler: the caller check, the handshake and its refusals, and the limits with
// their exact replies, against the real daemon; and, over a fake clock on a server run in this
// process, the client-session lifetime and the per-connection TOTP cap.
#include "daemon/connection.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "daemon_harness.h"
#include "hollistern/testing/fake_clock.h"
#include "daemon/server.h"

namespace hollistern::enclave {
namespace {

using namespace std::chrono_literals;
using hollistern::testing::ChallengeAnswer;
using hollistern::testing::LocalConnection;
using testing::Daemon;

const std::string kIsConfigured = R"({"type":"IsConfigured"})";
const std::string kConfigured = R"({"type":"Configured","is_configured":false})";
const std::string kPassword = R"({"type":"GeneratePasswordV2","site":"example.com","username":"alice","counter":1})";
const std::string kTotp = R"({"type":"GetTotpCode","site":"example.com","username":"alice"})";

std::string error_line(std::string_view message) { return R"({"type":"Error","message":")" + std::string(message) + "\"}"; }

std::string reply_type(const std::string& line) { return hollistern::testing::json_text_member(line, "type").value_or(""); }

std::vector<std::string> audit_lines(const std::filesystem::path& log) {
  if (!std::filesystem::exists(log)) return {};
  return testing::split_lines(hollistern::testing::read_file(log));
}

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// --- The caller check ---

TEST(VerifyCaller, RefusesEveryCallerButTheApplicationOfOurOwnUser) {
  const auto own_pid = static_cast<std::int32_t>(::getpid());
  const auto own_uid = static_cast<std::uint32_t>(::getuid());
  // A process id that no longer exists: a child that has been reaped.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);

  const std::string own_name = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  const std::vector<std::tuple<std::int32_t, std::optional<PeerCredentials>, std::string>> cases = {
      {own_pid, std::nullopt, "Peer credentials unavailable — cannot verify caller"},
      {own_pid, PeerCredentials{own_pid, own_uid + 1},
       "Peer UID " + std::to_string(own_uid + 1) + " does not match enclave UID " + std::to_string(own_uid) + " — rejecting"},
      {0, PeerCredentials{own_pid, own_uid},
       "JSON PID 0 does not match kernel PID " + std::to_string(own_pid) + " — possible spoofing attempt"},
      {gone, PeerCredentials{gone, own_uid}, "Cannot resolve /proc/" + std::to_string(gone) + "/exe — process may have exited"},
      {own_pid, PeerCredentials{own_pid, own_uid}, "Caller executable '" + own_name + "' is not hollistern-app — rejecting"},
  };
  for (const auto& [claimed, peer, message] : cases) {
    auto verdict = verify_caller(claimed, peer);
    ASSERT_FALSE(verdict) << message;
    EXPECT_EQ(verdict.error().message(), message);
  }
}

// --- The real daemon ---

TEST(Handshake, TheApplicationWithTheSecretIsServedUntilItHangsUp) {
  Daemon daemon;
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.process().stderr_text();
  auto run = daemon.app({kIsConfigured, "not a command", kIsConfigured});
  ASSERT_EQ(run.status, 0) << daemon.process().stderr_text();  // also: the daemon proved the secret
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(reply_type(run.lines[0]), "");
  EXPECT_EQ(hollistern::testing::json_text_member(run.lines[0], "ipc"), "authenticated");
  EXPECT_EQ(run.lines[1], kConfigured);
  EXPECT_EQ(run.lines[2], error_line(kInvalidRequestReply));
  EXPECT_EQ(run.lines[3], kConfigured);
  ASSERT_TRUE(testing::eventually([&] { return !audit_lines(daemon.audit_log()).empty(); }));
  EXPECT_NE(audit_lines(daemon.audit_log())[0].find(R"("event":{"type":"passphrase_unlock","session_id":1})"),
            std::string::npos);
}

TEST(Handshake, AWrongHmacOrAnotherProgramIsRefusedAndRecorded) {
  Daemon daemon;
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.process().stderr_text();

  for (ChallengeAnswer how : {ChallengeAnswer::WrongKey, ChallengeAnswer::OverHexText}) {
    auto connection = LocalConnection::connect(daemon.socket());
    ASSERT_TRUE(connection);
    auto result = hollistern::testing::run_handshake(*connection, daemon.secret(), how);
    EXPECT_EQ(result.verdict, R"({"ipc":"rejected"})");
    EXPECT_TRUE(connection->closed_without_data());
  }

  auto impostor = daemon.app({kIsConfigured}, testing::kImpostorProgram);
  EXPECT_EQ(impostor.status, 2);
  EXPECT_EQ(impostor.lines, std::vector<std::string>{R"({"ipc":"rejected"})"});

  const std::string refusal = "Caller executable 'hollistern-helper' is not hollistern-app — rejecting";
  ASSERT_TRUE(testing::eventually([&] { return audit_lines(daemon.audit_log()).size() == 3; }));
  const auto lines = audit_lines(daemon.audit_log());
  EXPECT_EQ(count_containing(lines, R"({"type":"auth_handshake_failed","reason":"HMAC mismatch"})"), 2u);
  EXPECT_EQ(count_containing(lines, R"({"type":"auth_handshake_failed","reason":"Caller verification failed: )" + refusal + "\"}"), 1u);
  const std::string err = daemon.process().stderr_text();
  EXPECT_EQ(count_containing(testing::split_lines(err), "[Enclave] ✗ IPC handshake FAILED: HMAC mismatch"), 2u);
  EXPECT_NE(err.find("[Enclave] ✗ Caller verification FAILED: " + refusal + "\n"), std::string::npos) << err;
}

TEST(Limits, TheSixthRequestWithinASecondIsRefusedAndBlankLinesDoNotCount) {
  Daemon daemon;
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.process().stderr_text();
  auto run = daemon.app({kIsConfigured, "", kIsConfigured, "   ", kIsConfigured, kIsConfigured, kIsConfigured, kIsConfigured});
  ASSERT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 7u);
  for (std::size_t i = 1; i <= 5; ++i) EXPECT_EQ(run.lines[i], kConfigured) << i;
  EXPECT_EQ(run.lines[6], error_line(kRateLimitReply));
}

TEST(Limits, AFloodOfPasswordCommandsIsRefusedFromTheThirtyFirstAndEndsTheDaemonAtTheFiftyFirst) {
  Daemon daemon;
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.process().stderr_text();
  const std::vector<std::string> five(5, kPassword);
  const std::string refused = error_line(kSensitiveLimitReply);

  // Thirty over six connections (five each, within the per-connection rate): none hits the window.
  for (int connection = 0; connection < 6; ++connection) {
    auto run = daemon.app(five);
    ASSERT_EQ(run.status, 0);
    for (std::size_t i = 1; i < run.lines.size(); ++i) {
      EXPECT_NE(run.lines[i], refused);
      // Without a session no password is handed out, so no password event is recorded.
      EXPECT_TRUE(reply_type(run.lines[i]) == "Error" || reply_type(run.lines[i]) == "SessionExpired") << run.lines[i];
    }
  }
  // The 31st to the 50th are refused, and the daemon keeps serving.
  for (int connection = 0; connection < 4; ++connection) {
    auto run = daemon.app(five);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.lines, (std::vector<std::string>{run.lines[0], refused, refused, refused, refused, refused}));
  }
  EXPECT_TRUE(daemon.process().running());

  // The 51st within the minute ends it, without a reply.
  auto last = daemon.app({kTotp});
  EXPECT_EQ(last.status, 4);
  EXPECT_EQ(last.lines.size(), 1u);
  EXPECT_EQ(daemon.process().wait(), 1);

  const auto err = testing::split_lines(daemon.process().stderr_text());
  EXPECT_EQ(count_containing(err, "[Enclave] ⚠ Rate limit: "), 20u);
  EXPECT_EQ(count_containing(err, "[Enclave] ⚠ Rate limit: 30 sensitive commands in 60s (max 30)"), 1u);
  EXPECT_EQ(count_containing(err,
                             "[Enclave] ⚠ QUARANTINE: 50 sensitive commands in 60s — bulk exfiltration detected. "
                             "Shutting down."),
            1u);

  // The run's audit log: a verified chain in a private file.
  const auto log = daemon.audit_log();
  const auto records = audit_lines(log);
  EXPECT_EQ(testing::verify_audit_log(log, daemon.secret()), static_cast<int>(records.size()));
  EXPECT_EQ(count_containing(records, R"("type":"passphrase_unlock")"), 11u);
  EXPECT_EQ(count_containing(records, R"("type":"rate_limit_exceeded","session_id":7,"hard":false)"), 5u);
  EXPECT_EQ(count_containing(records, R"("hard":false)"), 20u);
  EXPECT_EQ(count_containing(records, R"({"type":"rate_limit_exceeded","session_id":11,"hard":true})"), 1u);
  EXPECT_EQ(count_containing(records, R"("type":"generate_password")"), 0u);
  EXPECT_EQ(records.size(), 32u);
  EXPECT_EQ(testing::mode_of(log), 0600);
  EXPECT_EQ(testing::mode_of(log.parent_path()), 0700);
}

// --- A server in this process, over a fake clock ---

class FakeClockServer {
 public:
  explicit FakeClockServer(ConnectionTimeouts timeouts = {})
      : storage_(clock),
        state_(storage_, SecretBuffer(secret), load_audit_chain_head(dir_.path() / "audit.log"), [this] { ++stops; }) {
    state_.timeouts = timeouts;
    auto acceptor = create_listener(io_, socket());
    EXPECT_TRUE(acceptor) << acceptor.error().chain();
    start_socket_server(std::move(*acceptor), state_, blocking_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeClockServer() {
    io_.stop();
    thread_.join();
  }

  std::filesystem::path socket() const { return dir_.path() / "s.sock"; }
  std::vector<std::string> audit() const { return audit_lines(dir_.path() / "audit.log"); }

  // The stand-in application, sending one line of its standard input at a time.
  hollistern::testing::ChildProcess app() const {
    hollistern::testing::ChildOptions options;
    options.argv = {testing::kAppProgram, "--socket", socket().string(), "--secret", codec::hex_encode(secret)};
    options.keep_stdin_open = true;
    return hollistern::testing::ChildProcess(std::move(options));
  }

  hollistern::testing::FakeClock clock;
  const std::vector<std::uint8_t> secret = testing::random_secret();
  std::atomic<int> stops{0};

 private:
  testing::TempDir dir_;
  EnclaveStorage storage_;
  DaemonState state_;
  boost::asio::io_context io_;  // destroyed before the state: its tasks refer to it
  boost::asio::thread_pool blocking_{kBlockingThreads};  // joined before the io_context goes
  std::thread thread_;
};

std::optional<std::string> exchange(hollistern::testing::ChildProcess& app, const std::string& line) {
  if (!app.write_stdin(line + "\n")) return std::nullopt;
  return app.read_stdout_line();
}

TEST(ClientSession, LapsesNineHundredSecondsAfterTheConnectionWasAccepted) {
  FakeClockServer server;
  auto app = server.app();
  ASSERT_EQ(hollistern::testing::json_text_member(app.read_stdout_line().value_or(""), "ipc"), "authenticated");
  EXPECT_EQ(exchange(app, kIsConfigured), kConfigured);
  server.clock.advance(900s - 1ns);
  EXPECT_EQ(exchange(app, kIsConfigured), kConfigured);
  server.clock.advance(1ns);
  EXPECT_EQ(exchange(app, kIsConfigured), error_line(kSessionExpiredReply));
  // The connection is closed after that reply.
  EXPECT_EQ(exchange(app, kIsConfigured), std::nullopt);
  EXPECT_EQ(app.wait(), 4);
  EXPECT_EQ(count_containing(server.audit(), R"({"type":"session_expired","session_id":1})"), 1u);
}

TEST(Limits, TheFiftyFirstTotpRequestOnAConnectionIsRefusedEvenWhenSpacedOut) {
  FakeClockServer server;
  auto app = server.app();
  ASSERT_TRUE(app.read_stdout_line());
  const std::string capped = error_line(kTotpLimitReply);
  for (int i = 1; i <= 50; ++i) {
    if (i % 5 == 1) server.clock.advance(61s);  // keeps both the request rate and the minute's window clear
    auto reply = exchange(app, kTotp);
    ASSERT_TRUE(reply) << i;
    EXPECT_NE(*reply, capped) << i;
    EXPECT_NE(*reply, error_line(kSensitiveLimitReply)) << i;
  }
  server.clock.advance(61s);
  EXPECT_EQ(exchange(app, kTotp), capped);
  EXPECT_EQ(exchange(app, kTotp), capped);
  EXPECT_EQ(exchange(app, kIsConfigured), kConfigured);  // the connection stays

  // A new connection starts counting again.
  app.close_stdin();
  EXPECT_EQ(app.wait(), 0);
  auto next = server.app();
  ASSERT_TRUE(next.read_stdout_line());
  server.clock.advance(61s);
  EXPECT_NE(exchange(next, kTotp), capped);
  EXPECT_EQ(server.stops.load(), 0);
}

TEST(Connection, AnIdleConnectionIsClosed) {
  FakeClockServer server(ConnectionTimeouts{.handshake = 5s, .idle = 300ms});
  auto app = server.app();
  ASSERT_TRUE(app.read_stdout_line());
  EXPECT_EQ(exchange(app, kIsConfigured), kConfigured);  // a line in time restarts the wait
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(exchange(app, kIsConfigured), std::nullopt);
  EXPECT_EQ(app.wait(), 4);
}

TEST(Connection, ARequestLineAboveEightMebibytesClosesTheConnection) {
  FakeClockServer server;
  auto app = server.app();
  ASSERT_TRUE(app.read_stdout_line());
  const std::string padded = R"({"type":"IsConfigured","padding":")" + std::string(kMaxRequestLine, 'x') + "\"}";
  EXPECT_EQ(exchange(app, padded), std::nullopt);
  EXPECT_EQ(app.wait(), 4);

  // A line just within the limit is read (and, as an unknown member is skipped, answered).
  auto next = server.app();
  ASSERT_TRUE(next.read_stdout_line());
  const std::string prefix = R"({"type":"IsConfigured","padding":")";
  const std::string fits = prefix + std::string(kMaxRequestLine - prefix.size() - 2, 'x') + "\"}";
  EXPECT_EQ(exchange(next, fits), kConfigured);
}

}  // namespace
}  // namespace hollistern::enclave
