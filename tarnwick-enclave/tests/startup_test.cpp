// Daemon start-up: the command line, the stdin secret, the IPC shared secret and the sync identity
// in the key store, the fatal report; and the real daemon started as the application starts it.
#include "daemon/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "enclave_testing/daemon_harness.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/fake_clock.h"
#include "storage/keyring.h"

namespace hollistern::enclave {
namespace {

using namespace std::chrono_literals;
namespace entry = storage::entry;

// Follows the daemon's start from its arguments and its secret to a served socket. The first tests
// call the start-up functions directly: parsing the command line, reading and decoding the secret
// from a pipe, storing it, and filling the storage from the key store. The last ones start the
// real program and judge it by its socket, its answers, its exit status and its standard error.
// This hex text is the secret that most inputs are built from, and its lower-case form is what the
// key store must hold.
const std::string kSecretHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string entry_text(std::string_view name) {
  auto stored = storage::read_entry(name);
  if (!stored || !*stored) return "<none>";
  return std::string((*stored)->view());
}

// An option at the very end has no value and is ignored. An empty value still counts as the first
// one: in the third case the later "ab" is not used and the default name stays. Unknown arguments
// such as "other" are passed over, and 64 characters is the longest token accepted.
TEST(CommandLine, TheFirstPipeTokenWithAValueNamesTheSocket) {
  struct Case {
    std::vector<std::string> args;
    std::string socket_name;
    bool allow_all_packages;
  };
  const std::vector<Case> cases = {
      {{"tarnwick-enclave"}, "hollistern-enclave", false},
      {{"tarnwick-enclave", "--pipe-token"}, "hollistern-enclave", false},
      {{"tarnwick-enclave", "--pipe-token", "", "--pipe-token", "ab"}, "hollistern-enclave", false},
      {{"tarnwick-enclave", "--pipe-token", "Ab_9-x", "--pipe-token", "cd"}, "hollistern-enclave-Ab_9-x", false},
      {{"tarnwick-enclave", "--pipe-allow-all-packages", "--pipe-token", std::string(64, 'f')},
       "hollistern-enclave-" + std::string(64, 'f'),
       true},
      {{"tarnwick-enclave", "other", "--pipe-token", "ab", "--pipe-allow-all-packages"}, "hollistern-enclave-ab", true},
  };
  for (const auto& c : cases) {
    auto line = parse_command_line(c.args);
    ASSERT_TRUE(line) << c.socket_name;
    EXPECT_EQ(line->socket_name, c.socket_name);
    EXPECT_EQ(line->allow_all_packages, c.allow_all_packages) << c.socket_name;
  }
}

TEST(CommandLine, ATokenOutsideItsAlphabetOrLengthIsFatal) {
  // The last token is built with an explicit length of 3, since a plain literal would end at its
  // zero byte and leave the valid token "a".
  const std::vector<std::string> tokens = {
      "a/b", "..", "a b", "tok\xc3\xa4n", "a.sock", std::string(65, 'a'), std::string("a\0b", 3)};
  for (const std::string& token : tokens) {
    const std::vector<std::string> args = {"tarnwick-enclave", "--pipe-token", token};
    auto line = parse_command_line(args);
    ASSERT_FALSE(line) << token;
    EXPECT_EQ(line.error().message(), "Invalid --pipe-token");
  }
}

// The bad argument is the last one in each case, so its index is args.size() - 1. In the second
// case it is also the token's value, and the error must be about UTF-8 and not about the token.
TEST(CommandLine, AnArgumentThatIsNotUtf8IsFatal) {
  const std::vector<std::vector<std::string>> cases = {
      {"tarnwick-enclave\xff"},
      {"tarnwick-enclave", "--pipe-token", "ab\xc3"},
      {"tarnwick-enclave", "--pipe-token", "ab", "\xed\xa0\x80"},  // a surrogate's UTF-8 form
  };
  for (const auto& args : cases) {
    auto line = parse_command_line(args);
    ASSERT_FALSE(line) << args.size();
    EXPECT_EQ(line.error().message(),
              "Command-line argument " + std::to_string(args.size() - 1) + " is not valid UTF-8");
  }
}

// A pipe whose write end the test controls.
struct Pipe {
  // O_CLOEXEC keeps both ends out of any program started meanwhile; an inherited write end would
  // hold back the end of input.
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    close_write();
    ::close(fds[0]);
  }
  // The text must fit into the pipe's buffer, because the tests write before anything reads and a
  // full pipe would block here.
  void write(std::string_view text) {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Setting the descriptor to -1 makes a second call harmless, so the destructor can follow a test
  // that has already closed the end.
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(CommandLine, TheParentLifelineIsAskedForByItsOwnArgument) {
  const std::vector<std::string> with = {"tarnwick-enclave", "--pipe-token", "abc", "--parent-lifeline"};
  const std::vector<std::string> without = {"tarnwick-enclave", "--pipe-token", "abc"};
  EXPECT_TRUE(parse_command_line(with).value().parent_lifeline);
  EXPECT_FALSE(parse_command_line(without).value().parent_lifeline);
}

// The watch ends the process once the pipe's write end is closed, however the parent lost it; while
// the write end is held, the process goes on.
TEST(ParentLifelineDeathTest, TheProcessEndsWhenTheWriteEndClosesAndNotBefore) {
  // In this style the child runs the test binary anew instead of going on from a fork, which
  // matters when threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit statuses tell the outcomes apart: 0 comes from the watch, 1 means it did not act
  // within 20 seconds of the close, and 2 means the pipe could not be made.
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(2);
        watch_parent_lifeline(fds[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(fds[1]);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        ::_exit(1);
      },
      ::testing::ExitedWithCode(0), "Parent application ended");
  // The write end stays open here, so status 7, which only this block uses, shows that the process
  // lived through the 500 ms and ended by itself.
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(2);
        watch_parent_lifeline(fds[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::_exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(StdinSecret, OneLineIsReadAndTrimmed) {
  struct Case {
    std::string input;
    std::optional<std::string> secret;
  };
  const std::vector<Case> cases = {
      {kSecretHex + "\r\n", kSecretHex},
      {"  " + kSecretHex + "\t\nsecond line\n", kSecretHex},
      {kSecretHex, kSecretHex},  // the input ends without a line feed
      {"\n", ""},  // an empty line is a secret, and a wrong one
      {"\xc2\xa0 x \xe2\x80\x83\n", "x"},  // Unicode white space
      {"", std::nullopt},  // the input ends before any byte
      {"\xff\xfe\n", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    Pipe pipe;
    pipe.write(c.input);
    // Closing the write end gives the reader an end of input; the cases without a line feed would
    // otherwise run into the 2 s limit.
    pipe.close_write();
    auto secret = read_stdin_secret(pipe.fds[0], 2s);
    // Presence is compared first because an empty secret and no secret are different results: "\n"
    // gives the former, no input at all the latter.
    ASSERT_EQ(secret.has_value(), c.secret.has_value()) << c.input;
    if (secret) {
      EXPECT_EQ(secret->view(), *c.secret);
    }
  }
}

TEST(StdinSecret, NothingArrivesWithinTheTimeLimit) {
  Pipe pipe;
  // The write end stays open, so only the time limit can end this read.
  pipe.write(kSecretHex.substr(0, 10));  // an unfinished line counts as nothing too
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_stdin_secret(pipe.fds[0], 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(StdinSecret, MustBeThirtyTwoBytesOfHex) {
  auto upper =
      decode_stdin_secret(SecretBuffer::from_text("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(codec::hex_encode(upper->span()), kSecretHex);

  // Text that is not hex is reported before its length is judged. 63 digits are an odd number and
  // so invalid hex, while 62 and 66 digits decode to 31 and 33 bytes and fail on length, as does
  // the empty text with 0 bytes.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {kSecretHex.substr(0, 63), "stdin IPC secret contains invalid hex"},
      {std::string(64, 'g'), "stdin IPC secret contains invalid hex"},
      {kSecretHex.substr(0, 62), "stdin IPC secret has wrong length (expected 32 bytes)"},
      {kSecretHex + "00", "stdin IPC secret has wrong length (expected 32 bytes)"},
      {"", "stdin IPC secret has wrong length (expected 32 bytes)"},
  };
  for (const auto& [text, message] : refused) {
    auto secret = decode_stdin_secret(SecretBuffer::from_text(text));
    ASSERT_FALSE(secret) << text;
    EXPECT_EQ(secret.error().message(), message);
  }
}

// The secret is given in upper case, and both the returned bytes and the stored text are checked
// against the lower-case form.
TEST(IpcSecret, AStdinSecretIsStoredInLowerCase) {
  auto secret =
      establish_ipc_secret(SecretBuffer::from_text("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"));
  ASSERT_TRUE(secret);
  EXPECT_EQ(codec::hex_encode(secret->span()), kSecretHex);
  EXPECT_EQ(entry_text(entry::kIpcSharedSecret), kSecretHex);
}

TEST(IpcSecret, WithoutAStdinSecretTheKeyStoreEntryIsUsedOrMadeFirst) {
  // An earlier test may have left a secret in the shared key store; removing it forces a new one
  // to be made.
  ASSERT_TRUE(storage::remove_entry(entry::kIpcSharedSecret));
  auto made = establish_ipc_secret(std::nullopt);
  ASSERT_TRUE(made);
  EXPECT_EQ(entry_text(entry::kIpcSharedSecret), codec::hex_encode(made->span()));

  auto again = establish_ipc_secret(std::nullopt);
  ASSERT_TRUE(again);
  // The second call must return the stored secret and not make another, or a restart would change
  // it.
  EXPECT_TRUE(again->equals(made->span()));

  // 66 hex digits decode to 33 bytes. A stored secret of the wrong length is an error, not a
  // reason to make a new one.
  ASSERT_TRUE(storage::write_entry(entry::kIpcSharedSecret, kSecretHex + "00"));
  auto wrong = establish_ipc_secret(std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(fatal_report(wrong.error()),
            "Error: IPC shared secret unavailable — keyring error on load; try restarting the app\n\nCaused by:\n"
            "    IPC secret has wrong length (expected 32 bytes)\n");
}

TEST(Bootstrap, MakesTheSessionKeyAndTakesTheSyncIdentityFromTheKeyStore) {
  hollistern::testing::FakeClock clock;
  const std::string node_id(32, 'z');  // any 32 characters are used as they are
  ASSERT_TRUE(storage::write_entry(entry::kSyncNodeId, node_id));
  ASSERT_TRUE(storage::write_entry(entry::kSyncLastHlc, "+42"));
  EnclaveStorage storage(clock);
  // Moves the clock after the storage is constructed, so the session key's time can only match if
  // the bootstrap itself sets it.
  clock.advance(5s);
  ASSERT_TRUE(bootstrap_secure_storage(storage));
  {
    // The block ends this lock before the session is locked again below.
    auto session = storage.session.lock();
    ASSERT_TRUE(session->session_key.has_value());
    EXPECT_EQ(session->session_key->size(), 32u);
  }
  EXPECT_EQ(storage.session.lock()->session_key_time, clock.now());
  auto sync = storage.sync.lock();
  EXPECT_EQ(sync->node_id, node_id);
  // The stored text "+42" is read as the number 42, so a leading plus sign is accepted.
  EXPECT_EQ(sync->last_hlc, 42u);
}

TEST(FatalReport, ShowsTheMessageAndEachCauseIndented) {
  EXPECT_EQ(fatal_report(Error("Invalid --pipe-token")), "Error: Invalid --pipe-token\n");
  EXPECT_EQ(fatal_report(Error("Failed to create socket listener", Error("bind: No such file or directory"))),
            "Error: Failed to create socket listener\n\nCaused by:\n    bind: No such file or directory\n");
  // Causes are listed from the outermost inwards, all at the same indent.
  EXPECT_EQ(fatal_report(Error("outer", Error("middle", Error("inner")))),
            "Error: outer\n\nCaused by:\n    middle\n    inner\n");
}

// --- The real daemon ---

TEST(SpawnedDaemon, ServesItsPrivateSocketAndKeepsTheSecretInTheKeyStore) {
  // A random token gives the daemon a socket name of its own.
  const std::string token = testing::random_token();
  testing::Daemon daemon(testing::DaemonOptions().with_token(token));
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.process().stderr_text();
  EXPECT_EQ(daemon.socket(), daemon.runtime_dir() / ("hollistern-enclave-" + token + ".sock"));
  EXPECT_TRUE(std::filesystem::is_socket(daemon.socket()));
  // Only the owner may read from or write to the socket.
  EXPECT_EQ(testing::mode_of(daemon.socket()), 0600);
  EXPECT_EQ(entry_text(entry::kIpcSharedSecret), codec::hex_encode(daemon.secret()));

  auto run = daemon.app({R"({"type":"IsConfigured"})"});
  EXPECT_EQ(run.status, 0);
  // The answer to the request is the second line of output.
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[1], R"({"type":"Configured","is_configured":false})");
  EXPECT_TRUE(daemon.process().running());
}

TEST(SpawnedDaemon, SecretMemoryThatCannotBeLockedOnlyWarns) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer turns mlock into a call that locks nothing and always succeeds";
#endif
  testing::DaemonOptions options;
  // No locked memory at all; root could still lock without the right to, so it is dropped too.
  if (::geteuid() == 0) options.launcher = {"/usr/bin/setpriv", "--inh-caps=-ipc_lock", "--bounding-set=-ipc_lock"};
  // Appended after setpriv, so the capability is dropped first and the daemon then runs under a
  // locked-memory limit of zero.
  options.launcher.insert(options.launcher.end(), {"/usr/bin/prlimit", "--memlock=0:0", "--"});
  testing::Daemon daemon(options);
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.process().stderr_text();
  auto run = daemon.app({R"({"type":"IsConfigured"})"});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[1], R"({"type":"Configured","is_configured":false})");
  const std::string err = daemon.process().stderr_text();
  EXPECT_NE(
      err.find("[SecureMemory] Warning: could not lock secret memory; it may be swapped to disk. Check ulimit -l.\n"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("[Enclave] Warning: mlock failed for 32 bytes — secrets may reside in swappable memory. "
                     "Check ulimit -l.\n"),
            std::string::npos)
      << err;
}

// Each case breaks one input and leaves the others valid, so the report can have only one cause.
// In the last case the arguments are the program, the option, its value and the bad one, which
// gives index 3.
TEST(SpawnedDaemon, BadStartUpInputGivesTheReportAndStatusOne) {
  struct Case {
    std::string token;
    std::string stdin_text;
    std::string report;
    std::vector<std::string> args = {};
  };
  const std::vector<Case> cases = {
      {"../escape", kSecretHex + "\n", "Error: Invalid --pipe-token\n"},
      {"ok", kSecretHex.substr(0, 63) + "\n",
       "Error: stdin IPC secret contains invalid hex\n\nCaused by:\n    Invalid hex: odd length 63\n"},
      {"ok", "\n", "Error: stdin IPC secret has wrong length (expected 32 bytes)\n"},
      {"ok",
       kSecretHex + "\n",
       "Error: Command-line argument 3 is not valid UTF-8\n",
       {"--pipe-allow-all-packages\xff"}},
  };
  for (const auto& c : cases) {
    testing::Daemon daemon(testing::DaemonOptions().with_token(c.token).with_stdin(c.stdin_text).with_args(c.args));
    EXPECT_EQ(daemon.process().wait(), 1) << c.report;
    const std::string err = daemon.process().stderr_text();
    // Only the end is compared, because other output may come before the report.
    EXPECT_TRUE(err.ends_with(c.report)) << err;
    EXPECT_FALSE(std::filesystem::exists(daemon.socket()));
  }
}

TEST(SpawnedDaemon, WithoutAKeyStoreItCannotStart) {
  const auto test_env = hollistern::testing::source_dir() / "scripts" / "test-env";
  hollistern::testing::ChildOptions options;
  options.argv = {test_env.string(), "--no-keyring", "--", testing::kDaemonProgram, "--pipe-token", "nokeystore"};
  options.stdin_text = kSecretHex + "\n";
  // Started through the test-env script and not through testing::Daemon, since the script's option
  // takes the key store away.
  hollistern::testing::ChildProcess daemon(std::move(options));
  EXPECT_EQ(daemon.wait(60s), 1);
  // The sync identity cannot be read, and is not made up in its place.
  const std::string err = daemon.stderr_text();
  // The text after the entry's name comes from the key store's own failure and is left out of the
  // comparison.
  EXPECT_NE(
      err.find("Error: Failed to initialize secure storage\n\nCaused by:\n    Keyring entry error (sync_node_id): "),
      std::string::npos)
      << err;
}

}  // namespace
}  // namespace hollistern::enclave
