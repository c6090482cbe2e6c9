// The real hollistern-host, started as the browser starts it, on the private keyring: framing and
// its limits, the end of a run, the user name, the logger's filter, the lines that must never show a
// secret, and state that must survive from one host process to the next.
#include "startup/host_main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <sstream>

#include "hollistern/codec.h"
#include "hollistern/json.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/support.h"
#include "host_testing/native_host.h"
#include "keyring_storage/keyring_storage.h"
#include "session/persistence.h"

namespace hollistern::host {
namespace {

namespace fs = std::filesystem;
using hollistern::testing::NativeHost;
using hollistern::testing::NativeHostOptions;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A private temporary directory per test, so that each has its own sessions file.
fs::path test_tmpdir() {
  // current_test_info() is null outside a running test, so this and the helpers built on it may be
  // called only from within a test body.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const char* tmp = std::getenv("TMPDIR");
  // The path depends on TMPDIR and the test's name alone, so repeated calls within one test give
  // the same directory. Hosts started one after another in a test therefore find each other's
  // sessions file.
  const fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "host-main-test" / info->name();
  fs::create_directories(dir);
  return dir;
}

NativeHostOptions host_options(Env env = {}) {
  // TMPDIR is set to the directory sessions_path() is built from, so the test looks for the file
  // where the host writes it.
  env.emplace_back("TMPDIR", test_tmpdir().string());
  // Each test names its own user, so that key-store entries never meet across tests.
  bool has_user = false;
  // An entry that unsets USER (nullopt) counts as well. Without that, the per-test name below
  // would be added and a test of an absent USER would not see it absent.
  for (const auto& [name, value] : env) has_user |= name == "USER";
  if (!has_user)
    env.emplace_back("USER",
                     std::string("host-main-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  return NativeHostOptions{HOLLISTERN_HOST_BIN, std::move(env)};
}

// The directory name carries the effective user id of the test process, which the host it starts
// shares. For id 1000 the file lies in hollistern-1000 under the test's directory.
std::string sessions_path() {
  return (test_tmpdir() / ("hollistern-" + std::to_string(::geteuid())) / kSessionsFileName).string();
}

// The body padded with an ignored member to exactly `size` bytes.
std::string padded_request(std::string_view action, std::size_t size) {
  // The size must be at least that of the head plus two, or the unsigned subtraction below wraps
  // round. For get_sync_metadata the head has 37 characters, so a body of 1048576 bytes takes
  // 1048537 letters of padding and the two closing characters.
  const std::string head = R"({"action":")" + std::string(action) + R"(","pad":")";
  return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

// The text member `key` of a reply's data, or nothing.
std::optional<std::string> data_text(std::string_view reply, std::string_view key) {
  // Text that does not parse, a reply without a data object and a member that is not a string all
  // give nothing. A caller can thus try it on any reply, including a failure.
  auto value = json::parse(reply);
  if (!value || value->kind() != json::Kind::Object) return std::nullopt;
  const json::Value* data = value->find("data");
  if (data == nullptr || data->kind() != json::Kind::Object) return std::nullopt;
  const json::Value* member = data->find(key);
  if (member == nullptr || member->kind() != json::Kind::String) return std::nullopt;
  return std::string(member->as_string().view());
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and so does "a\nb".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The limit is 1048576 bytes of body, and the first request is padded to exactly that. Its reply
// is compared by its first 23 characters, as the metadata after them is not the subject here.
TEST(HostMain, AFrameOfTheLimitIsAnsweredAndOneByteMoreEndsTheHostSilently) {
  NativeHost host(host_options());
  EXPECT_EQ(host.request(padded_request("get_sync_metadata", 1048576)).value_or("").substr(0, 23),
            R"({"success":true,"data":)");
  // Only the four-byte length goes out, without any body. The host has to refuse on the announced
  // size alone; if it waited for the body, the read of its remaining output would not see an end.
  host.send_raw(NativeHost::frame(std::string(1048577, ' ')).substr(0, 4));
  EXPECT_EQ(host.rest_of_output(), "") << "nothing is written";
  EXPECT_EQ(host.wait(), 0);
  EXPECT_NE(host.stderr_text().find("Failed to read message: Message too large: 1048577 bytes"), std::string::npos)
      << host.stderr_text();
}

// The host must keep what it has read beyond the first frame. The replies also prove the order:
// the count of one dirty site can appear only if the mark was handled before the metadata request.
TEST(HostMain, TwoFramesInOneWriteAreAnsweredInOrder) {
  NativeHost host(host_options());
  host.send_raw(NativeHost::frame(R"({"action":"mark_site_dirty","index":3})") +
                NativeHost::frame(R"({"action":"get_sync_metadata"})"));
  EXPECT_EQ(host.reply(), R"({"success":true})");
  auto metadata = host.reply();
  ASSERT_TRUE(metadata);
  EXPECT_NE(metadata->find(R"("dirty_site_count":1)"), std::string::npos) << *metadata;
  host.close_input();
  EXPECT_EQ(host.wait(), 0) << "the end of input is the ordinary end";
  // The end of input takes the same path as a failed read, so it leaves an IO error line although
  // the exit code is 0.
  EXPECT_NE(host.stderr_text().find("Failed to read message: IO error: "), std::string::npos);
}

// A host reads one bad request and stops, so each case needs a host of its own.
TEST(HostMain, AnUnreadableRequestEndsTheHostWithoutAReply) {
  struct Case {
    std::string body;
    std::string line;
  };
  // The empty body is recognised by the line that records its arrival, the others by the read
  // error. For the bytes that are not UTF-8 only the start of the error is compared, which leaves
  // the parser's own wording open.
  const Case cases[] = {
      {"", "[Native Host] Received JSON: (0 bytes, not JSON)"},
      {R"({"action":"remove_session"})", "Failed to read message: JSON error: missing field `session_id`"},
      {R"({"action":"no_such_action"})", "Failed to read message: JSON error: unknown variant `no_such_action`"},
      {R"({"action":"purge_all"}{"action":"purge_all"})", "Failed to read message: JSON error: trailing characters"},
      {"\xff\xfe", "Failed to read message: JSON error: "},
  };
  for (const Case& c : cases) {
    NativeHost host(host_options());
    host.send(c.body);
    // A valid request follows the bad one. If the host skipped the bad one and carried on, the
    // answer to this one would show up in the output.
    host.send(R"({"action":"get_sync_metadata"})");  // never read
    EXPECT_EQ(host.rest_of_output(), "") << c.body;
    EXPECT_EQ(host.wait(), 0) << c.body;
    EXPECT_NE(host.stderr_text().find(c.line), std::string::npos) << c.body << "\n" << host.stderr_text();
  }
}

// A size of 786405 gives 786405 / 3 * 4 = 1048540 characters of unpadded base64, and 35 more
// around them make 1048575. One further byte adds two characters, so the reply would be 1048577
// and jump over the limit of 1048576.
TEST(HostMain, ATooLargeReplyIsAnsweredWithItsSizeAndTheHostGoesOn) {
  // The test writes the entries itself, so it and the host have to agree on one user name; the
  // name is passed to both.
  const std::string user = "host-main-large";
  // The largest site data whose reply fits, and one byte more; stored directly, as a single request
  // of the larger one would not fit a frame.
  for (std::size_t size : {std::size_t{786405}, std::size_t{786406}}) {
    ASSERT_TRUE(store_chunked(platform_key_store(), user, kSitesKind, std::vector<std::uint8_t>(size, 0xAB)));
    NativeHost host(host_options({{"USER", user}}));
    auto reply = host.request(R"({"action":"retrieve_sites"})");
    ASSERT_TRUE(reply);
    if (size == 786405) {
      EXPECT_EQ(reply->size(), 1048575u);
    } else {
      EXPECT_EQ(*reply, R"({"success":false,"error":"Response too large: 1048577 bytes"})");
    }
    // This request does two jobs: it shows that the same host still answers after the refusal, and
    // it removes the large entry before the next size is stored.
    EXPECT_EQ(host.request(R"({"action":"purge_all"})").value_or("").substr(0, 16), R"({"success":true,)");
    host.close_input();
    EXPECT_EQ(host.wait(), 0);
  }
}

TEST(HostMain, TheUserNameComesFromUserThenUsernameThenAFixedName) {
  struct Case {
    Env env;
    std::string user;
  };
  // A USER that is unset or not valid UTF-8 is passed over in favour of USERNAME, but an empty
  // USER counts as a name and is kept. The fixed name is used when neither variable is set.
  const Case cases[] = {
      {{{"USER", "alice"}, {"USERNAME", "bob"}}, "alice"},
      {{{"USER", std::nullopt}, {"USERNAME", "bob"}}, "bob"},
      {{{"USER", "\xff"}, {"USERNAME", "bob"}}, "bob"},
      {{{"USER", std::nullopt}, {"USERNAME", std::nullopt}}, "hollistern"},
      {{{"USER", ""}, {"USERNAME", "bob"}}, ""},
  };
  for (const Case& c : cases) {
    Env env = c.env;
    env.emplace_back("SPDLOG_LEVEL", "info");
    NativeHost host(host_options(env));
    // The data is base64 for the bytes 1, 2, 3. Storing something creates a key-store entry whose
    // name contains the user, which is looked up below independently of the log line.
    ASSERT_EQ(host.request(R"({"action":"store_sites","data":"AQID"})"), R"({"success":true})");
    host.close_input();
    host.wait();
    EXPECT_NE(host.stderr_text().find("Using OS username: " + c.user + "\n"), std::string::npos) << c.user;
    EXPECT_TRUE(keystore::exists("Hollistern", "Hollistern-Sites:" + c.user).value_or(false)) << c.user;
    // Two cases expect the user bob. An entry left by the first would let the second pass even if
    // its host had stored under another name.
    ASSERT_TRUE(delete_sites_data(platform_key_store(), c.user));
  }
}

TEST(HostMain, WithoutAFilterOnlyTheBannerPlainLinesAndErrorRecordsAppear) {
  // The empty optional removes the variable from the host's environment, so that a level set for
  // the test run itself cannot let more records through.
  NativeHost host(host_options({{"SPDLOG_LEVEL", std::nullopt}}));
  ASSERT_TRUE(host.request(R"({"action":"get_sync_metadata"})"));
  ASSERT_TRUE(host.request(R"({"action":"remove_session","session_id":"x"})"));
  host.close_input();
  ASSERT_EQ(host.wait(), 0);
  const auto lines = lines_of(host.stderr_text());
  // The banner is read by index below, so a shorter output has to stop the test here.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::string(40, '='));
  EXPECT_EQ(lines[1], "Hollistern Native Host STARTED");
  EXPECT_EQ(lines[2], fmt::format("Process ID: {}", host.pid()));
  EXPECT_EQ(lines[3], std::string(40, '='));
  // Every line after the banner must match one of these two patterns from start to end. A record
  // of a lower level, or a message printed by a library, therefore fails the test.
  const std::regex plain(R"(^\[(Native Host|SessionManager|PID [0-9]+|TOTP Validation|IPC Client)\] .*)");
  const std::regex error_record(R"(^\[[-0-9 :.]+\] \[hollistern_host\] \[error\] .*)");
  std::size_t errors = 0;
  for (std::size_t i = 4; i < lines.size(); ++i) {
    const bool is_error = std::regex_match(lines[i], error_record);
    errors += is_error ? 1 : 0;
    EXPECT_TRUE(std::regex_match(lines[i], plain) || is_error) << lines[i];
  }
  // Closing the input is reported as a failed read, and that is the one error in a run whose
  // requests were all answered.
  EXPECT_EQ(errors, 1u) << "the final read failure";
  EXPECT_NE(host.stderr_text().find(fmt::format("[PID {}] SessionManager initialized\n", host.pid())),
            std::string::npos);
  EXPECT_NE(host.stderr_text().find("[SessionManager] Using persistence file: " + sessions_path() + "\n"),
            std::string::npos);
}

TEST(HostMain, TheFilterAndStyleVariablesChooseRecordsAndColours) {
  struct Case {
    Env env;
    bool info;
    bool colour;
  };
  // A filter can name a level for everything or for one logger, and the entry for hollistern_host
  // wins over a general "off". A filter for another logger, or one that cannot be understood,
  // leaves the host at errors only.
  const Case cases[] = {
      {{{"SPDLOG_LEVEL", "info"}}, true, false},
      {{{"SPDLOG_LEVEL", "hollistern_host=info"}}, true, false},
      {{{"SPDLOG_LEVEL", "off,hollistern_host=debug"}}, true, false},
      {{{"SPDLOG_LEVEL", "other=info"}}, false, false},
      {{{"SPDLOG_LEVEL", "nonsense"}}, false, false},
      {{{"SPDLOG_LEVEL", "info"}, {"HOLLISTERN_HOST_LOG_STYLE", "always"}}, true, true},
      {{{"SPDLOG_LEVEL", "info"}, {"HOLLISTERN_HOST_LOG_STYLE", "never"}}, true, false},
      {{{"SPDLOG_LEVEL", "info"}, {"HOLLISTERN_HOST_LOG_STYLE", "auto"}}, true, false},  // not a terminal
  };
  for (const Case& c : cases) {
    NativeHost host(host_options(c.env));
    // No request is needed: the start gives the info record and the closed input gives the error
    // record.
    host.close_input();
    host.wait();
    const std::string err = host.stderr_text();
    EXPECT_EQ(err.find("Hollistern Native Host starting...") != std::string::npos, c.info) << err;
    EXPECT_NE(err.find("Failed to read message"), std::string::npos) << "errors always pass";
    // Escape followed by a bracket begins a terminal colour sequence, so finding it once is enough
    // to know that colours are on.
    EXPECT_EQ(err.find("\x1b[") != std::string::npos, c.colour) << err;
  }
}

TEST(HostMain, NoLineShowsAPinACodeOrTheBookCredential) {
  // The values are unusual on purpose of the search below: a hit in the output can hardly come
  // from anything but the request.
  const std::string config =
      R"({"isbn":["9780306406157"],"pages":[61731,52983],"encrypted_passphrases":[[201,202]],)"
      R"("default_username":"zq-config-user","author_name":"Zq Author","created_at":1,"modified_at":2})";
  const std::string config_array = R"([["9780306406157"],[61731,52983],[[201,202]],"zq-config-user","Zq Author",1,2])";
  // Most actions are sent both as an object and as an array, since the two forms are read
  // differently and each has to hide its values. In the array form a value is known by its
  // position alone.
  const std::string requests[] = {
      R"({"action":"unlock_session","pin":"482913"})",
      R"(["unlock_session","482913"])",
      R"({"action":"establish_session","isbn":"9780306406157","page1":61731,"page2":52983,"site":"s"})",
      R"(["establish_session","9780306406157",61731,52983])",
      R"({"action":"validate_session","session_id":"nope","totp_code":"482913"})",
      R"(["validate_session","nope","482913"])",
      R"({"action":"store_config","config":)" + config + "}",
      R"(["store_config",)" + config_array + "]",
      R"({"action":"submit_totp","totp_code":"482913","site":"s","username":"u"})",
      R"({"action":"get_session","session_id":"nope","session_token":"zqTokenValue"})",
  };
  // The trace level lets every record through, so the search covers the most the host can write.
  NativeHost host(host_options({{"SPDLOG_LEVEL", "trace"}}));
  std::vector<std::string> codes;
  for (const std::string& body : requests) {
    auto reply = host.request(body);
    ASSERT_TRUE(reply) << body;
    // The two establish_session requests are answered with a fresh code each. These codes are
    // secrets too, but they are not known in advance and have to be collected from the replies.
    if (auto code = data_text(*reply, "totp_code")) codes.push_back(*code);
  }
  host.close_input();
  host.wait();
  // Process ids are the only numbers of five digits or more a line may hold.
  const std::string err = std::regex_replace(host.stderr_text(), std::regex(R"((PID |Process ID: )[0-9]+)"), "$1");
  // Both codes are indexed in the list below, so a missing one must end the test before that.
  ASSERT_EQ(codes.size(), 2u);
  for (const std::string& secret : {std::string("482913"), std::string("9780306406157"), std::string("61731"),
                                    std::string("52983"), std::string("zq-config-user"), std::string("Zq Author"),
                                    std::string("201,202"), std::string("zqTokenValue"), codes[0], codes[1]}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in:\n" << err;
  }
  // This line proves that requests were recorded at all. Without it, a host that logged nothing
  // would pass the search above.
  EXPECT_NE(err.find("Received request: UnlockSession { pin: <redacted> }"), std::string::npos) << err;
}

// Requests the host cannot read end it with one error line, and an array-form request with an action
// it does not know is still written to the record: neither may show a secret sent with the wrong type
// or at a position the host cannot name.
TEST(HostMain, UnreadableRequestsShowNoSecretInTheirErrorOrTheirRecord) {
  struct Case {
    std::string body;
    std::string secret;
  };
  // A parser's error for a wrong type tends to quote the value it met, which here would be the
  // secret. The cases cover numbers for strings, strings for numbers, a negative page, a nested
  // member and misspelled actions, where no field name tells which position is secret.
  const Case cases[] = {
      {R"({"action":"unlock_session","pin":482913})", "482913"},
      {R"({"action":"unlock_session","pin":true,"x":{"pin":"zq-nested-pin"}})", "zq-nested-pin"},
      {R"({"action":"establish_session","isbn":9780306406157,"page1":61731,"page2":52983})", "9780306406157"},
      {R"({"action":"establish_session","isbn":"9780306406157","page1":"61731","page2":52983})", "61731"},
      {R"({"action":"establish_session","isbn":"9780306406157","page1":61731,"page2":-52983})", "52983"},
      {R"({"action":"validate_session","session_id":"s","totp_code":482913})", "482913"},
      {R"({"action":"get_session","session_id":"s","session_token":7712345})", "7712345"},
      {R"(["establish_session",9780306406157,61731,52983])", "9780306406157"},
      {R"(["unlock_session",482913])", "482913"},
      {R"(["unlock_sesion","zq-misspelled-pin"])", "zq-misspelled-pin"},
      {R"(["establish_sesion","9780306406157",61731,52983])", "9780306406157"},
  };
  for (const Case& c : cases) {
    NativeHost host(host_options({{"SPDLOG_LEVEL", "trace"}}));
    host.send(c.body);
    EXPECT_EQ(host.rest_of_output(), "") << c.body;
    EXPECT_EQ(host.wait(), 0) << c.body;
    const std::string err = host.stderr_text();
    // The error line must be present before its silence about the secret means anything.
    EXPECT_NE(err.find("Failed to read message: JSON error: "), std::string::npos) << c.body << "\n" << err;
    EXPECT_EQ(err.find(c.secret), std::string::npos) << c.body << " shows " << c.secret << " in:\n" << err;
  }
}

TEST(HostMain, EveryTrackerChangeSurvivesTheNextHost) {
  // The same options give each host the same user and directory, so what one saves the next can
  // load.
  const NativeHostOptions options = host_options();
  EXPECT_EQ(one_shot(options, R"({"action":"mark_config_dirty"})"), R"({"success":true})");
  EXPECT_EQ(one_shot(options, R"({"action":"mark_site_dirty","index":9})"), R"({"success":true})");
  EXPECT_EQ(one_shot(options, R"({"action":"mark_site_deleted","site":"a.com","username":"me"})"),
            R"({"success":true})");
  // The counts start from a keyring without a tracker for this user. A deletion is added again
  // even when it is already listed, so a leftover tracker would give a higher count.
  auto metadata = one_shot(options, R"({"action":"get_sync_metadata"})");
  ASSERT_TRUE(metadata);
  EXPECT_NE(metadata->find(R"("config_dirty":true,"deleted_site_count":1,"dirty_site_count":1)"), std::string::npos)
      << *metadata;
  // A tracker that is a bare number has to be answered with a failure; the wording of the error is
  // left open.
  EXPECT_EQ(one_shot(options, R"({"action":"store_sync_tracker","tracker":42})").value_or("").substr(0, 17),
            R"({"success":false,)");
}

TEST(HostMain, WithoutAKeyStoreEveryStorageActionSaysSo) {
  // The key store is reached over the session bus, and this address names a socket that does not
  // exist, so every attempt to connect fails.
  const NativeHostOptions options = host_options({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  NativeHost host(options);
  auto purge = host.request(R"({"action":"purge_all"})");
  ASSERT_TRUE(purge);
  // Purging reports success even when none of the three deletions worked; the failures stand in
  // the errors list and the three flags stay false. The open part of each message is whatever the
  // system says about the connection.
  const std::regex three(
      R"(\{"success":true,"data":\{"config_deleted":false,"errors":\["Config: Keyring error: Couldn't access platform secure storage: [^"]+","Sites: Keyring error: Couldn't access platform secure storage: [^"]+","Sync tracker: Keyring error: Couldn't access platform secure storage: [^"]+"\],"sites_deleted":false,"sync_tracker_deleted":false\}\})");
  EXPECT_TRUE(std::regex_match(*purge, three)) << *purge;
  // Saving fails here, yet the mark itself is kept. The metadata request below must go to this
  // same host, because a new process would have nothing to load the mark from.
  auto mark = host.request(R"({"action":"mark_config_dirty"})");
  ASSERT_TRUE(mark);
  EXPECT_TRUE(mark->starts_with(
      R"({"success":false,"error":"Failed to save sync tracker: Keyring error: Couldn't access platform secure storage: )"))
      << *mark;
  auto metadata = host.request(R"({"action":"get_sync_metadata"})");
  EXPECT_NE(metadata.value_or("").find(R"("config_dirty":true)"), std::string::npos) << "the change stays in memory";
  EXPECT_TRUE(
      host.request(R"({"action":"retrieve_config"})")
          .value_or("")
          .starts_with(R"({"success":false,"error":"Failed to retrieve config: Keyring error: Couldn't access)"));
}

// The browser starts a host for every one-shot message: one that needs no key store must not pay for
// loading libsecret and GLib. The dynamic loader's own record of the files it opens shows when.
TEST(HostMain, OnlyAMessageThatNeedsTheKeyStoreLoadsLibsecret) {
  // With this setting the glibc loader reports each file it handles on standard error, where the
  // test can read it while the host still runs.
  NativeHost host(host_options({{"LD_DEBUG", "files"}}));
  // The session request has to come first. Once the library is loaded it stays in the output, and
  // its absence could no longer be shown.
  auto session = host.request(R"({"action":"get_session","session_id":"s","session_token":"t"})");
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, R"({"success":false,"error":"Session not found or expired"})");
  EXPECT_EQ(host.stderr_text().find("libsecret"), std::string::npos);
  EXPECT_EQ(host.stderr_text().find("libglib"), std::string::npos);
  auto metadata = host.request(R"({"action":"get_sync_metadata"})");
  ASSERT_TRUE(metadata);
  EXPECT_TRUE(metadata->starts_with(R"({"success":true,)")) << *metadata;
  // The metadata come from the stored tracker, so now the library is needed. Finding it also
  // proves that the loader's report was on when the two checks above found nothing.
  EXPECT_NE(host.stderr_text().find("file=libsecret-1.so.0"), std::string::npos);
}

TEST(HostMain, SessionsOutliveTheHostInAnOwnerOnlyFile) {
  const NativeHostOptions options = host_options();
  // The host picks its time step somewhere between the two readings of the clock. If a 30-second
  // boundary falls in that interval, the code may belong to either step, so both are worked out.
  const auto before = std::chrono::system_clock::now();
  auto established =
      one_shot(options, R"({"action":"establish_session","isbn":"9780306406157","page1":7,"page2":123})");
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(established);
  const std::string id = data_text(*established, "session_id").value_or("");
  const std::string code = data_text(*established, "totp_code").value_or("");
  ASSERT_EQ(id.size(), 32u) << *established;

  // The code is b3sum's for the step in which the host answered.
  const std::string secret_hex =
      hollistern::testing::run_command({"b3sum", "--no-names"}, "TOTP_SECRET:9780306406157007123").out.substr(0, 64);
  // The hashed text joins the ISBN and both pages, padded to three digits: 7 and 123 become
  // 007123. The first 64 characters of the output are the 32 hash bytes in hex; the newline after
  // them is cut off.
  const auto secret = *codec::hex_decode(secret_hex);
  std::vector<std::string> possible;
  for (auto t : {before, after}) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // The 32 secret bytes are followed by the step number as eight bytes, lowest first. At
    // 1700000000 seconds the step is 56666666, or 0x0360AA2A, which is appended as 2A AA 60 03 and
    // four zeros.
    std::string input(secret.begin(), secret.end());
    for (int i = 0; i < 8; ++i)
      input += static_cast<char>((static_cast<std::uint64_t>(seconds / 30) >> (8 * i)) & 0xFF);
    const auto h =
        *codec::hex_decode(hollistern::testing::run_command({"b3sum", "--no-names"}, input).out.substr(0, 64));
    // The low four bits of the last byte give an offset from 0 to 15, so the four bytes read from
    // there end at index 18 at the latest, well within the 32.
    const std::size_t o = h[31] & 0x0F;
    // Masking the first byte clears the top bit and leaves a 31-bit number. Bytes 12 34 56 78 in
    // hex give 305419896, whose last six digits are the code 419896; smaller remainders are filled
    // up with zeros.
    const std::uint32_t v = (std::uint32_t{h[o] & 0x7Fu} << 24) | (std::uint32_t{h[o + 1]} << 16) |
                            (std::uint32_t{h[o + 2]} << 8) | h[o + 3];
    possible.push_back(fmt::format("{:06}", v % 1'000'000));
  }
  EXPECT_TRUE(code == possible[0] || code == possible[1]) << code;

  // The file: owner-only, in an owner-only directory, and without the code secret.
  struct stat st {};
  ASSERT_EQ(::stat(sessions_path().c_str(), &st), 0);
  // The mask drops the file-type bits, which stat reports in the same field, and leaves the
  // permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(sessions_path()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(hollistern::testing::read_file(sessions_path()).find(R"("totp_secret_bytes":[])"), std::string::npos);

  // A back-off set in one host holds in the next; a removed session stays removed.
  const std::string validate = R"({"action":"validate_session","session_id":")" + id + R"(","totp_code":")";
  EXPECT_EQ(one_shot(options, validate + "000000\"}"), R"({"success":false,"error":"Invalid TOTP code"})");
  // This host did not see the first failure, so the waiting time it reports can come only from the
  // sessions file.
  EXPECT_EQ(one_shot(options, validate + "000000\"}"),
            R"({"success":false,"error":"Too many failed attempts. Try again in 2 seconds"})");
  // The right code is not accepted in any outcome. The wait may have one or two seconds left, or
  // may be over on a slow run; then the code still fails, as the saved session holds no secret to
  // check it against.
  auto during = one_shot(options, validate + code + "\"}");
  EXPECT_TRUE(during == R"({"success":false,"error":"Too many failed attempts. Try again in 1 seconds"})" ||
              during == R"({"success":false,"error":"Too many failed attempts. Try again in 2 seconds"})" ||
              during == R"({"success":false,"error":"Invalid TOTP code"})")
      << during.value_or("");
  EXPECT_EQ(one_shot(options, R"({"action":"remove_session","session_id":")" + id + "\"}"), R"({"success":true})");
  // An unknown session is answered in the same words as a wrong code, so the reply alone does not
  // tell the two apart; the file is searched for the id as well.
  EXPECT_EQ(one_shot(options, validate + code + "\"}"), R"({"success":false,"error":"Invalid TOTP code"})");
  EXPECT_EQ(hollistern::testing::read_file(sessions_path()).find(id), std::string::npos);
}

}  // namespace
}  // namespace hollistern::host
