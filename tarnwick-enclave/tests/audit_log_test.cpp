// The audit log: record form, the HMAC chain (checked by an independent script), recovery of the
// chain head at start-up, and the file's privacy.
#include "daemon/audit_log.h"

#include <gtest/gtest.h>

#include <fstream>

#include "enclave_testing/daemon_harness.h"
#include "hollistern/testing/fake_clock.h"

namespace hollistern::enclave {
namespace {

using testing::mode_of;
using testing::TempDir;
using testing::verify_audit_log;

// Drives the audit log through its load and append calls on real files. load_audit_chain_head
// takes the chain head from whatever stands at a path, and append_audit_event writes a record
// linked to that head and then moves it. What lands on disk is checked as text and by
// verify_audit_log, which gets the raw key bytes. The tests share only the key constants, and each
// log test works in a temporary directory of its own.
const std::vector<std::uint8_t> kKeyBytes(32, 0x5a);
// Must stay below kKeyBytes, since constants of one file are initialised in the order they are
// defined.
const crypto::HmacSha256Key kKey(kKeyBytes);

std::vector<std::string> log_lines(const std::filesystem::path& path) {
  return testing::split_lines(hollistern::testing::read_file(path));
}

// A missing member yields a marker text, so a comparison with a real value fails readably instead
// of reading an empty optional.
std::string member(const std::string& line, std::string_view key) {
  return hollistern::testing::json_text_member(line, key).value_or("<missing>");
}

TEST(AuditEvents, AreWrittenWithTheirTypeFirstAndTheirMembersInOrder) {
  // Backslashes in the raw strings are literal: the line feed in the site must come out as the two
  // characters \n, which keeps a record on one line.
  const std::vector<std::pair<AuditEvent, std::string>> cases = {
      {audit::PassphraseUnlock{7}, R"({"type":"passphrase_unlock","session_id":7})"},
      {audit::HandshakeFailed{"HMAC mismatch"}, R"({"type":"auth_handshake_failed","reason":"HMAC mismatch"})"},
      {audit::SessionExpired{2}, R"({"type":"session_expired","session_id":2})"},
      {audit::RateLimitExceeded{3, true}, R"({"type":"rate_limit_exceeded","session_id":3,"hard":true})"},
      {audit::GeneratePassword{"a\"b\\c\nd", 4}, R"({"type":"generate_password","site":"a\"b\\c\nd","session_id":4})"},
      {audit::GetTotpCode{"example.com", 5}, R"({"type":"get_totp_code","site":"example.com","session_id":5})"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(write_audit_event(event), text);
}

TEST(AuditLog, ANewLogStartsItsChainFromZerosInAPrivateFileAndDirectory) {
  TempDir dir;
  // The two directories below the temporary one do not exist yet, so the log code has to create
  // them.
  const auto path = dir.path() / "config" / "hollistern" / "audit.log";
  hollistern::testing::FakeClock clock;
  AuditLog log = load_audit_chain_head(path);
  EXPECT_EQ(log.chain_head, AuditChainHead{});
  ASSERT_TRUE(append_audit_event(log, kKey, audit::PassphraseUnlock{1}, clock));
  ASSERT_TRUE(append_audit_event(log, kKey, audit::GeneratePassword{"x\"y\\", 1}, clock));

  const auto lines = log_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(member(lines[0], "prev"), std::string(64, '0'));
  // Searching backwards from position 0 can match only there, which makes this a prefix test.
  EXPECT_EQ(lines[0].rfind(R"({"ts":1796083200,"event":{"type":"passphrase_unlock","session_id":1},"prev":")", 0), 0u);
  EXPECT_EQ(member(lines[1], "prev"), member(lines[0], "hmac"));
  EXPECT_EQ(member(lines[1], "hmac"), codec::hex_encode(log.chain_head));
  EXPECT_EQ(verify_audit_log(path, kKeyBytes), 2);
  EXPECT_EQ(verify_audit_log(path, std::vector<std::uint8_t>(32, 1)), std::nullopt);  // another key fails
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(mode_of(path.parent_path()), 0700);
}

TEST(AuditLog, AReloadContinuesTheChainFromTheLastNonBlankLine) {
  TempDir dir;
  const auto path = dir.path() / "audit.log";
  hollistern::testing::FakeClock clock;
  {
    // This log is gone before the file is edited, so the second load can learn the head only from
    // the file.
    AuditLog log = load_audit_chain_head(path);
    ASSERT_TRUE(append_audit_event(log, kKey, audit::SessionExpired{1}, clock));
  }
  // An upper-case hmac and trailing blank lines, as another writer might leave them.
  std::string text = hollistern::testing::read_file(path);
  // Drops the final line feed, leaving the single record as one JSON text.
  const std::string hmac = member(text.substr(0, text.size() - 1), "hmac");
  std::string upper = hmac;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  text.replace(text.find(hmac), hmac.size(), upper);
  // The temporary stream closes at the end of this statement, so the load below sees the whole
  // text. Lines of spaces and a carriage return count as blank too.
  std::ofstream(path, std::ios::trunc) << text << "\n  \r\n\n";

  AuditLog reloaded = load_audit_chain_head(path);
  EXPECT_EQ(codec::hex_encode(reloaded.chain_head), hmac);
  ASSERT_TRUE(append_audit_event(reloaded, kKey, audit::SessionExpired{2}, clock));
  EXPECT_EQ(member(log_lines(path).back(), "prev"), hmac);  // written back in lower case
}

TEST(AuditLog, ADamagedLastRecordRestartsTheChain) {
  // Loading takes no key and reads hmac as it stands, so a made-up value of 64 digits is enough
  // here.
  const std::string good = R"({"ts":1,"event":{"type":"session_expired","session_id":1},"prev":"00","hmac":")" +
                           std::string(64, 'a') + "\"}";
  // The good record has 144 characters, so the cut at 72 falls inside the key "hmac". 62 digits
  // give 31 bytes, one short of a head.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut off", good.substr(0, good.size() / 2)},
      {"62 hex digits", R"({"hmac":")" + std::string(62, 'a') + "\"}"},
      {"not hex", R"({"hmac":")" + std::string(64, 'g') + "\"}"},
      {"not an object", R"(["hmac"])"},
      {"not UTF-8 (so the record before it counts)", "\xff\xfe"},
  };
  for (const auto& [name, last] : cases) {
    TempDir dir;
    const auto path = dir.path() / "audit.log";
    std::ofstream(path) << good << "\n" << last << "\n";
    const AuditLog log = load_audit_chain_head(path);
    // All zeros is the restarted chain; a damaged but readable last line does not fall back to the
    // good record above it.
    AuditChainHead expected{};
    // Two digits make a byte, so 64 times 'a' decodes to 32 bytes of 0xaa.
    if (name.starts_with("not UTF-8")) expected.fill(0xaa);
    EXPECT_EQ(log.chain_head, expected) << name;
  }
}

TEST(AuditLog, AFailedAppendLeavesTheHeadAndTheNextOneContinuesFromTheLastWrittenRecord) {
  TempDir dir;
  const auto path = dir.path() / "audit.log";
  hollistern::testing::FakeClock clock;
  AuditLog log = load_audit_chain_head(path);
  ASSERT_TRUE(append_audit_event(log, kKey, audit::PassphraseUnlock{1}, clock));
  const AuditChainHead head = log.chain_head;

  // A directory in the file's place makes the open fail whatever our privileges.
  const auto aside = dir.path() / "aside.log";
  std::filesystem::rename(path, aside);
  std::filesystem::create_directory(path);
  auto refused = append_audit_event(log, kKey, audit::PassphraseUnlock{2}, clock);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("audit log open: ")) << refused.error().message();
  EXPECT_EQ(log.chain_head, head);

  // Removing works only on an empty directory, so this also needs the refused append to have left
  // nothing inside.
  std::filesystem::remove(path);
  std::filesystem::rename(aside, path);
  ASSERT_TRUE(append_audit_event(log, kKey, audit::PassphraseUnlock{3}, clock));
  // Records 1 and 3 verify as an unbroken chain of two; the refused event 2 leaves no gap.
  EXPECT_EQ(verify_audit_log(path, kKeyBytes), 2);
}

}  // namespace
}  // namespace hollistern::enclave
