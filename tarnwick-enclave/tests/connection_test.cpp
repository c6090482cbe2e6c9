// The connection handler: the caller check, the handshake and its refusals, and the limits with
// their exact replies, against the real daemon; and, over a fake clock on a server run in this
// process, the client-session lifetime and the per-connection TOTP cap.
#include "daemon/connection.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "daemon/server.h"
#include "enclave_testing/daemon_harness.h"
#include "hollistern/testing/fake_clock.h"
#include "hollistern/testing/memory_search.h"

namespace hollistern::enclave {
namespace {

using namespace std::chrono_literals;
using hollistern::testing::ChallengeAnswer;
using hollistern::testing::LocalConnection;
using testing::Daemon;

// IsConfigured serves as the harmless request: it counts towards the request rate but not towards
// the window for sensitive commands, which kPassword and kTotp both fill.
const std::string kIsConfigured = R"({"type":"IsConfigured"})";
// Holds only for a daemon that has had no Setup; afterwards the same request is answered with
// true.
const std::string kConfigured = R"({"type":"Configured","is_configured":false})";
const std::string kPassword = R"({"type":"GeneratePasswordV2","site":"example.com","username":"alice","counter":1})";
const std::string kTotp = R"({"type":"GetTotpCode","site":"example.com","username":"alice"})";

// The message goes in without JSON escaping, so this suits only texts that have no quotes or
// backslashes.
std::string error_line(std::string_view message) {
  return R"({"type":"Error","message":")" + std::string(message) + "\"}";
}

// A line without a "type" member gives an empty string, which is how the handshake verdict,
// carrying "ipc" instead, is told from a command's reply.
std::string reply_type(const std::string& line) {
  return hollistern::testing::json_text_member(line, "type").value_or("");
}

// A log that does not exist yet reads as no lines, so tests can poll with this before the first
// record has been written.
std::vector<std::string> audit_lines(const std::filesystem::path& log) {
  if (!std::filesystem::exists(log)) return {};
  return testing::split_lines(hollistern::testing::read_file(log));
}

// Counts lines, not occurrences: a line that has the text twice still adds one.
std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// --- The caller check ---

TEST(VerifyCaller, RefusesEveryCallerButTheApplicationOfOurOwnUser) {
  // The test process stands in for the caller: it has the right user and a live /proc entry, but
  // its executable is not the application.
  const auto own_pid = static_cast<std::int32_t>(::getpid());
  const auto own_uid = static_cast<std::uint32_t>(::getuid());
  // A process id that no longer exists: a child that has been reaped.
  const pid_t gone = ::fork();
  // The child leaves through _exit so that it runs none of the exit handlers and flushes none of
  // the buffered output it inherited from the test process.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);

  // Read from /proc rather than written out, so the expected message follows whatever the test
  // binary is called.
  const std::string own_name = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  // The rows go in the order of the checks: credentials present, user, process id, executable
  // path, executable name. Each row passes the checks of the rows above it. The second and third
  // would also fail on the name, yet must report the user and the process id, so a change in the
  // order of checks shows up as another message.
  const std::vector<std::tuple<std::int32_t, std::optional<PeerCredentials>, std::string>> cases = {
      {own_pid, std::nullopt, "Peer credentials unavailable — cannot verify caller"},
      {own_pid, PeerCredentials{own_pid, own_uid + 1},
       "Peer UID " + std::to_string(own_uid + 1) + " does not match enclave UID " + std::to_string(own_uid) +
           " — rejecting"},
      {0, PeerCredentials{own_pid, own_uid},
       "JSON PID 0 does not match kernel PID " + std::to_string(own_pid) + " — possible spoofing attempt"},
      {gone, PeerCredentials{gone, own_uid},
       "Cannot resolve /proc/" + std::to_string(gone) + "/exe — process may have exited"},
      {own_pid, PeerCredentials{own_pid, own_uid},
       "Caller executable '" + own_name + "' is not hollistern-app — rejecting"},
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
  // One line for the handshake verdict and one for each of the three commands.
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(reply_type(run.lines[0]), "");
  EXPECT_EQ(hollistern::testing::json_text_member(run.lines[0], "ipc"), "authenticated");
  EXPECT_EQ(run.lines[1], kConfigured);
  // The malformed line costs only an error reply; the command after it is still answered on the
  // same connection.
  EXPECT_EQ(run.lines[2], error_line(kInvalidRequestReply));
  EXPECT_EQ(run.lines[3], kConfigured);
  // The log is written by another process, so the test polls for the record instead of expecting
  // it as soon as the replies are in.
  ASSERT_TRUE(testing::eventually([&] { return !audit_lines(daemon.audit_log()).empty(); }));
  EXPECT_NE(audit_lines(daemon.audit_log())[0].find(R"("event":{"type":"passphrase_unlock","session_id":1})"),
            std::string::npos);
}

TEST(Handshake, AWrongHmacOrAnotherProgramIsRefusedAndRecorded) {
  Daemon daemon;
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.process().stderr_text();

  // Both wrong answers must look the same from outside: one rejected line, then the connection
  // closes with nothing more sent. Both are also recorded under the same reason, hence the counts
  // of two below.
  for (ChallengeAnswer how : {ChallengeAnswer::WrongKey, ChallengeAnswer::OverHexText}) {
    auto connection = LocalConnection::connect(daemon.socket());
    ASSERT_TRUE(connection);
    auto result = hollistern::testing::run_handshake(*connection, daemon.secret(), how);
    EXPECT_EQ(result.verdict, R"({"ipc":"rejected"})");
    EXPECT_TRUE(connection->closed_without_data());
  }

  // The caller sees the same rejected line as for a wrong HMAC; only the audit log and the
  // standard error output tell the two reasons apart.
  auto impostor = daemon.app({kIsConfigured}, testing::kImpostorProgram);
  EXPECT_EQ(impostor.status, 2);
  EXPECT_EQ(impostor.lines, std::vector<std::string>{R"({"ipc":"rejected"})"});

  const std::string refusal = "Caller executable 'hollistern-helper' is not hollistern-app — rejecting";
  // Two HMAC failures and one failed caller check make three records, which leaves no room for a
  // passphrase_unlock record from a refused connection.
  ASSERT_TRUE(testing::eventually([&] { return audit_lines(daemon.audit_log()).size() == 3; }));
  const auto lines = audit_lines(daemon.audit_log());
  EXPECT_EQ(count_containing(lines, R"({"type":"auth_handshake_failed","reason":"HMAC mismatch"})"), 2u);
  EXPECT_EQ(count_containing(
                lines, R"({"type":"auth_handshake_failed","reason":"Caller verification failed: )" + refusal + "\"}"),
            1u);
  const std::string err = daemon.process().stderr_text();
  EXPECT_EQ(count_containing(testing::split_lines(err), "[Enclave] ✗ IPC handshake FAILED: HMAC mismatch"), 2u);
  EXPECT_NE(err.find("[Enclave] ✗ Caller verification FAILED: " + refusal + "\n"), std::string::npos) << err;
}

TEST(Limits, TheSixthRequestWithinASecondIsRefusedAndBlankLinesDoNotCount) {
  Daemon daemon;
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.process().stderr_text();
  // Eight lines go out, six of them requests. If blank lines counted, the sixth line, which is the
  // fourth request, would already be refused.
  auto run =
      daemon.app({kIsConfigured, "", kIsConfigured, "   ", kIsConfigured, kIsConfigured, kIsConfigured, kIsConfigured});
  ASSERT_EQ(run.status, 0);
  // The handshake verdict and six replies: the two blank lines are not answered at all.
  ASSERT_EQ(run.lines.size(), 7u);
  for (std::size_t i = 1; i <= 5; ++i) EXPECT_EQ(run.lines[i], kConfigured) << i;
  EXPECT_EQ(run.lines[6], error_line(kRateLimitReply));
}

TEST(Limits, AFloodOfPasswordCommandsIsRefusedFromTheThirtyFirstAndEndsTheDaemonAtTheFiftyFirst) {
  Daemon daemon;
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.process().stderr_text();
  // Five is the most a connection may send within a second; a sixth would draw the per-connection
  // refusal and blur which limit was hit.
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
  // Refused commands go on counting: the thirty let through and these twenty make fifty, the last
  // number the daemon survives.
  EXPECT_TRUE(daemon.process().running());

  // The 51st within the minute ends it, without a reply.
  auto last = daemon.app({kTotp});
  EXPECT_EQ(last.status, 4);
  EXPECT_EQ(last.lines.size(), 1u);
  EXPECT_EQ(daemon.process().wait(), 1);

  const auto err = testing::split_lines(daemon.process().stderr_text());
  // One warning for each refusal from the 31st to the 50th; the command that ends the daemon
  // prints the QUARANTINE line instead.
  EXPECT_EQ(count_containing(err, "[Enclave] ⚠ Rate limit: "), 20u);
  // The number printed is that of the commands before the refused one: 30 for the 31st, and so
  // just once, and 50 in the line for the 51st.
  EXPECT_EQ(count_containing(err, "[Enclave] ⚠ Rate limit: 30 sensitive commands in 60s (max 30)"), 1u);
  EXPECT_EQ(count_containing(err,
                             "[Enclave] ⚠ QUARANTINE: 50 sensitive commands in 60s — bulk exfiltration detected. "
                             "Shutting down."),
            1u);

  // The run's audit log: a verified chain in a private file.
  const auto log = daemon.audit_log();
  const auto records = audit_lines(log);
  // The verified count must equal the number of lines, so no record may stand outside the chain.
  EXPECT_EQ(testing::verify_audit_log(log, daemon.secret()), static_cast<int>(records.size()));
  // One for each connection: six within the limit, four refused and the last one.
  EXPECT_EQ(count_containing(records, R"("type":"passphrase_unlock")"), 11u);
  // Sessions are numbered by connection, so session 7 is the first one past the thirty commands,
  // and all five of its commands were refused.
  EXPECT_EQ(count_containing(records, R"("type":"rate_limit_exceeded","session_id":7,"hard":false)"), 5u);
  EXPECT_EQ(count_containing(records, R"("hard":false)"), 20u);
  EXPECT_EQ(count_containing(records, R"({"type":"rate_limit_exceeded","session_id":11,"hard":true})"), 1u);
  EXPECT_EQ(count_containing(records, R"("type":"generate_password")"), 0u);
  // 11 unlocks, 20 soft refusals and 1 hard one add up to 32, so nothing else was recorded.
  EXPECT_EQ(records.size(), 32u);
  EXPECT_EQ(testing::mode_of(log), 0600);
  EXPECT_EQ(testing::mode_of(log.parent_path()), 0700);
}

TEST(Audit, EveryPasswordAndCodeHandedOutIsRecordedWithTheSiteAsAsked) {
  Daemon daemon;
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.process().stderr_text();
  const std::string setup =
      R"({"type":"Setup","data":{"isbn":"978-0-306-40615-7","page1":42,"page2":317,"template1":"{username}-{site}",)"
      R"("template2":"{site}/{username}","default_username":"alice","password_length":18}})";
  const std::string unlock = R"({"type":"UnlockSession","pepper":"mossy granite ladder violet tundra seven"})";
  const std::string password =
      R"({"type":"GeneratePasswordV2","site":"https://login.Example.com/x","username":"alice","counter":0})";
  const std::string add_totp =
      R"({"type":"AddTotpConfig","site":"example.com","username":"alice","secret":"JBSWY3DPEHPK3PXP"})";
  // Five commands are just what the request rate lets through in one second; another one here
  // would be refused.
  auto run = daemon.app({setup, unlock, password, add_totp, kTotp});
  ASSERT_EQ(run.status, 0) << daemon.process().stderr_text();
  ASSERT_EQ(run.lines.size(), 6u);
  EXPECT_EQ(reply_type(run.lines[3]), "PasswordV2") << run.lines[3];
  EXPECT_EQ(reply_type(run.lines[5]), "TotpCode") << run.lines[5];

  const auto log = daemon.audit_log();
  // Three records for five commands: the handshake, the password and the code. Setup,
  // UnlockSession and AddTotpConfig add none.
  ASSERT_TRUE(testing::eventually([&] { return audit_lines(log).size() == 3; })) << audit_lines(log).size();
  const auto records = audit_lines(log);
  EXPECT_NE(records[0].find(R"("event":{"type":"passphrase_unlock","session_id":1})"), std::string::npos) << records[0];
  // The site as the caller named it, not reduced to its registrable domain.
  EXPECT_NE(
      records[1].find(R"("event":{"type":"generate_password","site":"https://login.Example.com/x","session_id":1})"),
      std::string::npos)
      << records[1];
  EXPECT_NE(records[2].find(R"("event":{"type":"get_totp_code","site":"example.com","session_id":1})"),
            std::string::npos)
      << records[2];
  EXPECT_EQ(testing::verify_audit_log(log, daemon.secret()), 3);
  // Neither the password nor the code is in the log.
  const std::string text = hollistern::testing::read_file(log);
  const auto secret_of = [](const std::string& line, std::string_view member) {
    return hollistern::testing::json_text_member(line, member).value_or("<missing>");
  };
  EXPECT_EQ(text.find(secret_of(run.lines[3], "password")), std::string::npos);
  // The code is a short run of digits that could turn up by chance inside another number, so it is
  // looked for as a whole quoted JSON value.
  EXPECT_EQ(text.find("\"" + secret_of(run.lines[5], "code") + "\""), std::string::npos);
}

// --- A server in this process, over a fake clock ---

class FakeClockServer {
 public:
  // The daemon's stop callback only counts here, because ending the process would end the test run
  // with it. The tests read that count through stops.
  explicit FakeClockServer(ConnectionTimeouts timeouts = {})
      : storage_(clock),
        state_(storage_, SecretBuffer(secret), load_audit_chain_head(dir_.path() / "audit.log"), [this] { ++stops; }) {
    // Set before the server starts, while no other thread uses the state.
    state_.timeouts = timeouts;
    auto acceptor = create_listener(io_, socket());
    EXPECT_TRUE(acceptor) << acceptor.error().chain();
    start_socket_server(std::move(*acceptor), state_, blocking_.get_executor());
    // Started last, when the members it works with are complete; from here on the handlers run on
    // this thread and the test talks to them through the socket.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread must be joined before any member goes: it is still inside io_.run(), and destroying
  // a joinable std::thread terminates the process. stop() makes run() return even with connections
  // open.
  ~FakeClockServer() {
    io_.stop();
    thread_.join();
  }

  std::filesystem::path socket() const { return dir_.path() / "s.sock"; }
  std::vector<std::string> audit() const { return audit_lines(dir_.path() / "audit.log"); }

  // The stand-in application, sending one line of its standard input at a time (each given, and each
  // reply printed, as hex text when `hex`).
  hollistern::testing::ChildProcess app(bool hex = false) const {
    hollistern::testing::ChildOptions options;
    options.argv = {testing::kAppProgram, "--socket", socket().string(), "--secret", codec::hex_encode(secret)};
    if (hex) options.argv.emplace_back("--hex");
    // Lets a test send lines one by one and advance the clock between them; close_stdin() then
    // ends the session from the client's side.
    options.keep_stdin_open = true;
    return hollistern::testing::ChildProcess(std::move(options));
  }

  // Members are built in the order they are declared, so the clock and the secret must stay above
  // storage_ and state_, whose initialisers use them.
  hollistern::testing::FakeClock clock;
  const std::vector<std::uint8_t> secret = testing::random_secret();
  // Atomic because the callback runs on the server's side while the test thread reads the count.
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
  // This request is answered in the last nanosecond of the lifetime and does not extend it: one
  // step later, at exactly 900 s, the session is over.
  EXPECT_EQ(exchange(app, kIsConfigured), kConfigured);
  server.clock.advance(1ns);
  EXPECT_EQ(exchange(app, kIsConfigured), error_line(kSessionExpiredReply));
  // The connection is closed after that reply: the stand-in ends without another line of ours.
  EXPECT_EQ(app.wait(), 4);
  EXPECT_EQ(count_containing(server.audit(), R"({"type":"session_expired","session_id":1})"), 1u);
}

TEST(Limits, TheFiftyFirstTotpRequestOnAConnectionIsRefusedEvenWhenSpacedOut) {
  FakeClockServer server;
  auto app = server.app();
  ASSERT_TRUE(app.read_stdout_line());
  const std::string capped = error_line(kTotpLimitReply);
  for (int i = 1; i <= 50; ++i) {
    // Moves the clock before requests 1, 6, 11 and so on, ten times in all. Each group of five
    // then has a minute's window of its own, and the total stays below the 900 s session lifetime:
    // 610 s in the loop and 671 s at the capped request.
    if (i % 5 == 1) server.clock.advance(61s);  // keeps both the request rate and the minute's window clear
    auto reply = exchange(app, kTotp);
    ASSERT_TRUE(reply) << i;
    // Nothing has been set up, so no codes are handed out here: the cap counts requests, whatever
    // their answer.
    EXPECT_NE(*reply, capped) << i;
    EXPECT_NE(*reply, error_line(kSensitiveLimitReply)) << i;
  }
  // With the other limits clear again, the refusal that follows can come only from the cap.
  server.clock.advance(61s);
  EXPECT_EQ(exchange(app, kTotp), capped);
  EXPECT_EQ(exchange(app, kTotp), capped);
  EXPECT_EQ(exchange(app, kIsConfigured), kConfigured);  // the connection stays

  // A new connection starts counting again.
  app.close_stdin();
  // Status 0 is the client hanging up by itself, as against 4 when the daemon closes the
  // connection.
  EXPECT_EQ(app.wait(), 0);
  auto next = server.app();
  ASSERT_TRUE(next.read_stdout_line());
  server.clock.advance(61s);
  EXPECT_NE(exchange(next, kTotp), capped);
  // Spaced out like this, the requests must not trip the limit that shuts the daemon down.
  EXPECT_EQ(server.stops.load(), 0);
}

TEST(Connection, AnIdleConnectionIsClosedWhenTheDaemonsClockReachesItsDeadline) {
  constexpr auto kIdle = 300s;
  FakeClockServer server(ConnectionTimeouts{.handshake = 5s, .idle = kIdle});
  auto app = server.app();
  ASSERT_TRUE(app.read_stdout_line());
  for (int round = 0; round < 2; ++round) {
    // Two rounds take 600 s less 2 ns, and the final step brings the connection to 900 s less 2
    // ns. That is still inside the session lifetime, so the closing below is due to the idle
    // deadline alone.
    server.clock.advance(kIdle - 1ns);
    EXPECT_EQ(exchange(app, kIsConfigured), kConfigured) << round;  // a line in time restarts the wait
  }
  server.clock.advance(kIdle);
  // The daemon closes the connection by itself; the stand-in ends without sending another line.
  EXPECT_EQ(app.wait(), 4);
}

TEST(Connection, ARequestLineAboveEightMebibytesClosesTheConnection) {
  FakeClockServer server;
  auto app = server.app();
  ASSERT_TRUE(app.read_stdout_line());
  // The padding by itself is as long as the limit, so the JSON around it takes the line over.
  const std::string padded = R"({"type":"IsConfigured","padding":")" + std::string(kMaxRequestLine, 'x') + "\"}";
  EXPECT_EQ(exchange(app, padded), std::nullopt);
  EXPECT_EQ(app.wait(), 4);

  // A line just within the limit is read (and, as an unknown member is skipped, answered).
  auto next = server.app();
  ASSERT_TRUE(next.read_stdout_line());
  const std::string prefix = R"({"type":"IsConfigured","padding":")";
  // The 2 stands for the closing quote and brace: prefix, padding and these two come to exactly
  // kMaxRequestLine bytes, before the newline that exchange() adds.
  const std::string fits = prefix + std::string(kMaxRequestLine - prefix.size() - 2, 'x') + "\"}";
  EXPECT_EQ(exchange(next, fits), kConfigured);
}

// --- Secrets left in memory ---

// The stand-in application speaks hex and the test keeps its own copies of the secrets masked, so
// a search of this process's memory finds only what the daemon's code left behind.
using hollistern::testing::base32_of;
using hollistern::testing::found_in_memory;
using hollistern::testing::hex_of;
using hollistern::testing::kDigits;
using hollistern::testing::kLetters;
using hollistern::testing::kMask;
using hollistern::testing::masked_from_hex;
using hollistern::testing::masked_of;
using hollistern::testing::Needle;
using hollistern::testing::plain_of;
using hollistern::testing::SecretMaker;
using hollistern::testing::text_member_of;

TEST(SecretsInMemory, NoCommandLeavesASecretBehindOnceItsReplyIsIn) {
  SecretMaker make;
  const Needle isbn = make.text("isbn", kDigits, 13);
  const Needle template1 = make.text("template1", kLetters, 20);
  const Needle template2 = make.text("template2", kLetters, 20);
  // Between 100 and 999, so each page gives exactly three digits.
  const std::uint16_t page1 = 100 + std::random_device{}() % 900;
  const std::uint16_t page2 = 100 + std::random_device{}() % 900;
  // Each page's three digits are masked on their own: the six never stand together in the clear.
  Needle pin{"pin", masked_of(std::to_string(page1))};
  for (const std::uint8_t m : masked_of(std::to_string(page2))) pin.masked.push_back(m);
  Needle pepper = make.text("pepper", kLetters, 8);
  for (int word = 1; word < 6; ++word) {
    // The masked form is built up directly, the space included, so the whole pepper of six words
    // never exists in the clear here.
    pepper.masked.push_back(' ' ^ kMask);
    const Needle more = make.text("", kLetters, 8);
    pepper.masked.insert(pepper.masked.end(), more.masked.begin(), more.masked.end());
  }
  const Needle totp_key = make.bytes("TOTP key", 20);
  // The key is searched for in both forms, since the daemon receives the text but works with the
  // bytes, and the two may disappear at different times.
  const Needle totp_text = base32_of("TOTP key as Base32", totp_key);
  const Needle uri_key = make.bytes("otpauth key", 20);
  const Needle uri_text = base32_of("otpauth key as Base32", uri_key);
  const Needle note = make.text("note", kLetters, 40);
  const Needle access_token = make.text("access token", kLetters, 40);
  const Needle credential_id = make.text("portal credential id", kLetters, 24);
  // Empty until the reply that hands the value out fills it in; the rows refer to it by address.
  Needle password{"password", {}};
  Needle code{"TOTP code", {}};

  const std::string site = hex_of(R"("site":"example.com","username":"alice")");
  struct Row {
    std::string command;
    // Called only when the row is sent. ValidateTotpSetup needs this: its line contains the code
    // that an earlier reply delivered.
    std::function<std::string()> line_hex;
    std::string reply_type;
    std::vector<const Needle*> gone;  // from here on never in memory
  };
  // The secrets that replies hand out, each taken from the text member of its reply.
  const std::map<std::string, std::pair<Needle*, std::string_view>> handed_out = {
      {"PasswordV2", {&password, "password"}}, {"TotpCode", {&code, "code"}}};
  // The order matters twice. Commands build on the state left by earlier ones, such as Setup
  // before the unlocks and SetNote before GetNote. And a secret is listed under the first command
  // after which the daemon has no more use for its clear form: the TOTP text once added, but the
  // key only once the configuration is removed.
  const std::vector<Row> rows = {
      {"Setup",
       [&] {
         return hex_of(R"({"type":"Setup","data":{"isbn":")") + hex_of(isbn) +
                hex_of(R"(","page1":)" + std::to_string(page1) + R"(,"page2":)" + std::to_string(page2) +
                       R"(,"template1":"{username})") +
                hex_of(template1) + hex_of(R"(","template2":"{site})") + hex_of(template2) +
                hex_of(R"(","default_username":"alice","password_length":24}})");
       },
       "SetupSuccess",
       {&isbn, &template1, &template2}},
      {"UnlockSession",
       [&] { return hex_of(R"({"type":"UnlockSession","pepper":")") + hex_of(pepper) + hex_of("\"}"); },
       "SessionUnlocked",
       {&pepper}},
      {"UnlockSessionWithPin",
       [&] { return hex_of(R"({"type":"UnlockSessionWithPin","pin":")") + hex_of(pin) + hex_of("\"}"); },
       "SessionUnlocked",
       {&pin}},
      {"GetPassphraseData", [&] { return hex_of(R"({"type":"GetPassphraseData"})"); }, "PassphraseDataResult", {}},
      {"VerifyIdentity",
       [&] {
         // Sends the ISBN again although it is already listed as gone, so this command too has to
         // clear its copy.
         return hex_of(R"({"type":"VerifyIdentity","isbn":")") + hex_of(isbn) +
                hex_of(R"(","page1":)" + std::to_string(page1) + R"(,"page2":)" + std::to_string(page2) + "}");
       },
       "IdentityVerified",
       {}},
      // Passwords without symbols need no escapes in the reply's JSON.
      {"SetMetadata",
       [&] {
         return hex_of(R"({"type":"SetMetadata","site":"example.com","metadata":{"flags":0,"length_override":null,)"
                       R"("allowed_symbols":"","username_ids":[],"usernames":[]}})");
       },
       "MetadataSet",
       {}},
      {"GeneratePasswordV2",
       [&] { return hex_of(R"({"type":"GeneratePasswordV2",)") + site + hex_of(R"(,"counter":1})"); },
       "PasswordV2",
       {&password}},
      {"AddTotpConfig",
       [&] {
         // Eight digits rather than a shorter code, to meet the minimum length asked of a
         // handed-out secret below.
         return hex_of(R"({"type":"AddTotpConfig",)") + site + hex_of(R"(,"secret":")") + hex_of(totp_text) +
                hex_of(R"(","digits":8})");
       },
       "TotpConfigAdded",
       {&totp_text}},
      {"GetTotpCode", [&] { return hex_of(R"({"type":"GetTotpCode",)") + site + hex_of("}"); }, "TotpCode", {&code}},
      {"ValidateTotpSetup",
       [&] {
         return hex_of(R"({"type":"ValidateTotpSetup",)") + site + hex_of(R"(,"test_code":")") + hex_of(code) +
                hex_of("\"}");
       },
       "TotpValidation",
       {}},
      {"RemoveTotpConfig",
       [&] { return hex_of(R"({"type":"RemoveTotpConfig",)") + site + hex_of("}"); },
       "TotpConfigRemoved",
       {&totp_key}},
      {"ParseOtpauthUri",
       [&] {
         // Parsing stores nothing that a later row removes, so both the text and the key decoded
         // from it must be gone after this one command.
         return hex_of(R"({"type":"ParseOtpauthUri","uri":"otpauth://totp/Example:alice?secret=)") + hex_of(uri_text) +
                hex_of(R"(&issuer=Example"})");
       },
       "TotpConfigParsed",
       {&uri_text, &uri_key}},
      {"SetNote",
       [&] { return hex_of(R"({"type":"SetNote",)") + site + hex_of(R"(,"note":")") + hex_of(note) + hex_of("\"}"); },
       "NoteSet",
       {}},
      {"GetNote", [&] { return hex_of(R"({"type":"GetNote",)") + site + hex_of("}"); }, "NoteResult", {}},
      {"DeleteNote", [&] { return hex_of(R"({"type":"DeleteNote",)") + site + hex_of("}"); }, "NoteDeleted", {&note}},
      {"SyncSetAuthToken",
       [&] {
         return hex_of(R"({"type":"SyncSetAuthToken","access_token":")") + hex_of(access_token) +
                hex_of(R"(","credential_id":")") + hex_of(credential_id) + hex_of("\"}");
       },
       "SyncAuthTokenSet",
       {&access_token, &credential_id}},
      {"GetSyncAuthTokens", [&] { return hex_of(R"({"type":"GetSyncAuthTokens"})"); }, "SyncAuthTokens", {}},
      {"LockSession", [&] { return hex_of(R"({"type":"LockSession"})"); }, "SessionLocked", {}},
  };

  FakeClockServer server;
  auto app = server.app(/*hex=*/true);
  ASSERT_EQ(hollistern::testing::json_text_member(app.read_stdout_line().value_or(""), "ipc"), "authenticated");
  // Only grows: a secret once listed is searched for again after each later command, which catches
  // one that a later command brings back into the clear.
  std::vector<const Needle*> gone;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    // Each row sends two lines, the command and the IsConfigured after it, so one second per row
    // stays below five requests.
    server.clock.advance(1s);  // keeps within the request rate
    ASSERT_TRUE(app.write_stdin(row.line_hex() + "\n"));
    auto reply_hex = app.read_stdout_line();
    ASSERT_TRUE(reply_hex);
    // Decoded straight into masked form, so the test does not itself leave the clear reply in the
    // memory it is about to search.
    const std::vector<std::uint8_t> reply = masked_from_hex(*reply_hex);
    const std::vector<std::uint8_t> head = masked_of(R"({"type":")" + row.reply_type + "\"");
    ASSERT_TRUE(
        std::equal(head.begin(), head.end(), reply.begin(), reply.begin() + std::min(head.size(), reply.size())))
        << "another reply than " << row.reply_type << ": " << plain_of(reply);
    if (auto secret = handed_out.find(row.reply_type); secret != handed_out.end()) {
      auto [into, member] = secret->second;
      auto taken = text_member_of(reply, into->name, member);
      // A shorter needle could match unrelated bytes by chance and make the search meaningless.
      ASSERT_TRUE(taken && taken->masked.size() >= 8);
      *into = std::move(*taken);
    }
    // The daemon may still be finishing the reply it sent; once it answers the next line it is done.
    ASSERT_TRUE(app.write_stdin(hex_of(kIsConfigured) + "\n"));
    ASSERT_EQ(app.read_stdout_line(), hex_of(R"({"type":"Configured","is_configured":true})"));
    // Added only now, after the reply has filled in a handed-out secret and the daemon has moved
    // on to the next line.
    gone.insert(gone.end(), row.gone.begin(), row.gone.end());
    EXPECT_EQ(found_in_memory(gone), std::vector<std::string>{});
  }
}

// The control for the test above: an empty result there means something only if the search does
// find a secret that is present.
TEST(SecretsInMemory, TheSearchFindsASecretWhileItLivesAndNotOnceItIsGone) {
  SecretMaker make;
  const Needle probe = make.text("probe", kLetters, 32);
  {
    SecretString held;
    // Unmasked one character at a time into the SecretString, so no second clear copy is made that
    // would outlive the block.
    for (const std::uint8_t m : probe.masked) held.push_back(static_cast<char>(m ^ kMask));
    EXPECT_EQ(found_in_memory({&probe}).size(), 1u);
  }
  EXPECT_EQ(found_in_memory({&probe}), std::vector<std::string>{});
}

}  // namespace
}  // namespace hollistern::enclave
