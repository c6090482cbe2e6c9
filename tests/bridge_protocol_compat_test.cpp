// The two ends of the browser bridge keep their own message types (the host knows 18 of the
// application's 24 requests and 19 of its 24 replies), so this checks them against each other: every
// message the host writes reads in the application as the intended value, every reply the application
// writes that the host knows reads in the host as the intended value, and the application's own five
// replies are refused by the host with the error that lists the 19 it knows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/ipc_message.h"
#include "bridge/messages.h"
#include "hollistern/json.h"
#include "messaging/ipc_response.h"

namespace {

namespace a = hollistern::app::bridge;
namespace h = hollistern::host;
namespace am = a::ipc_message;
namespace ar = a::ipc_response;
namespace hm = h::ipc_message;
namespace hr = h::ipc_response;
namespace json = hollistern::json;

// Texts that JSON must escape, and some it must not.
const std::string kOddText = "q\"b\\s/\n\t\x01 é 😀";

// One row of the message table: the host value to write and the application value it must read as.
// They are unrelated types, so both are spelled out by hand; deriving one from the other could
// hide a field that lands in the wrong place.
struct MessageCase {
  h::IpcMessage sent;
  a::IpcMessage read;
};

// Each host alternative needs at least one row here, or the coverage loop of the test fails.
// Several messages have two rows, one with a field left empty and one with it filled, because a
// mismatch may show in only one of them. The values sit at the edges: 18446744073709551615 is 2^64
// - 1, which would be rounded if a reader took it through a double, and 0 and 255 are the ends of
// a byte.
std::vector<MessageCase> message_cases() {
  return {
      {hm::Auth{std::string(64, 'a')}, am::Auth{std::string(64, 'a')}},
      {hm::TotpEstablished{"s", "123456", kOddText, "u", 18446744073709551615u},
       am::TotpEstablished{"s", "123456", kOddText, "u", 18446744073709551615u}},
      {hm::Ping{}, am::Ping{}},
      {hm::PasswordRequest{"s", "a.org", "u", {}}, am::PasswordRequest{"s", "a.org", "u", {}}},
      {hm::PasswordRequest{"s", "a.org", "u", "https://www.a.org/"},
       am::PasswordRequest{"s", "a.org", "u", "https://www.a.org/"}},
      {hm::UnlockWithPin{"s", "012345"}, am::UnlockWithPin{"s", "012345"}},
      {hm::TotpSubmitted{"s", "1", "a", kOddText}, am::TotpSubmitted{"s", "1", "a", kOddText}},
      {hm::GetSiteUsernames{"a", {}}, am::GetSiteUsernames{"a", {}}},
      {hm::GetSiteUsernames{"a", "u"}, am::GetSiteUsernames{"a", "u"}},
      {hm::GetSiteMetadata{"a", "u"}, am::GetSiteMetadata{"a", "u"}},
      {hm::HasTotpConfig{"a", "u"}, am::HasTotpConfig{"a", "u"}},
      {hm::GetTotpCode{"a", "u"}, am::GetTotpCode{"a", "u"}},
      {hm::SsoCredentialsRequest{"s", "p.com", {}}, am::SsoCredentialsRequest{"s", "p.com", {}}},
      {hm::SsoCredentialsRequest{"s", "p.com", "o.com"}, am::SsoCredentialsRequest{"s", "p.com", "o.com"}},
      // A registration without a display name reads with none, not as a failure.
      {hm::CreatePasskey{"a", "a.org", {}, "u", {}, {0, 255}, 255},
       am::CreatePasskey{"a", "a.org", {}, "u", {}, {0, 255}, 255}},
      {hm::CreatePasskey{"a", "a.org", {1}, "u", kOddText, {2}, 0},
       am::CreatePasskey{"a", "a.org", {1}, "u", kOddText, {2}, 0}},
      {hm::SignPasskeyChallenge{{1, 2}, "a.org", {3}}, am::SignPasskeyChallenge{{1, 2}, "a.org", {3}}},
      {hm::GetPasskeysForRp{"a.org"}, am::GetPasskeysForRp{"a.org"}},
      {hm::GetActivePasskeyForRp{"a.org"}, am::GetActivePasskeyForRp{"a.org"}},
      {hm::SetActivePasskeyForRp{"a.org", {7}}, am::SetActivePasskeyForRp{"a.org", {7}}},
      {hm::ShowAuthenticator{}, am::ShowAuthenticator{}},
      {hm::ShowAuthenticator{"a.org"}, am::ShowAuthenticator{"a.org"}},
      {hm::GetSigningPublicKey{}, am::GetSigningPublicKey{}},
  };
}

TEST(BridgeProtocol, EveryMessageTheHostWritesReadsInTheApplication) {
  // One slot per alternative of the host variant, addressed by its index. A new host message
  // enlarges this vector by itself, and its slot stays false until a row is added.
  std::vector<bool> covered(std::variant_size_v<h::IpcMessage>, false);
  for (const MessageCase& c : message_cases()) {
    covered[c.sent.index()] = true;
    const std::string text = h::write_ipc_message(c.sent);
    auto read = a::parse_ipc_message(text);
    // This must be an ASSERT: the lines below dereference the result, which needs a value. It also
    // ends the test at the first message that does not read, and the error is evaluated only on
    // failure.
    ASSERT_TRUE(read) << text << ": " << read.error().message();
    EXPECT_EQ(*read, c.read) << text;
    // The variants are different types and their positions need not agree, so the tags are
    // compared by name and not by index.
    EXPECT_EQ(json::tag_name(c.sent), json::tag_name(*read));
  }
  // EXPECT carries on after a failure, so one run reports all the slots without a row.
  for (std::size_t i = 0; i < covered.size(); ++i) EXPECT_TRUE(covered[i]) << "message " << i << " is not checked";
}

// The direction is the reverse of the message table: here the application writes and the host
// reads.
struct ReplyCase {
  a::IpcResponse written;
  h::IpcResponse read;
};

std::vector<ReplyCase> reply_cases() {
  // The keys stand in reverse alphabetical order, so sorting them really changes the text. The
  // result is dereferenced in the rows below, which relies on this literal being valid JSON.
  auto passkey = json::parse(
      R"({"version":1,"username":"ada","user_handle":[1],"rp_id":"a.org","last_used_at":20,"credential_id":[9],"created_at":10,"counter":3})");
  // The host's value is expected with its keys sorted, so the expected copy is made by writing the
  // passkey sorted and parsing it again. The application's side of the PasskeysForRp row keeps the
  // unsorted one.
  auto sorted = json::parse(json::write_sorted(*passkey));
  const std::string signature(128, 'f');
  return {
      {ar::PasswordGenerated{"s", kOddText, "u", {}}, hr::PasswordGenerated{"s", kOddText, "u", {}}},
      {ar::PasswordGenerated{"s", "p", "u", signature}, hr::PasswordGenerated{"s", "p", "u", signature}},
      {ar::SessionLocked{"s", "Desktop app is locked. Please enter PIN."},
       hr::SessionLocked{"s", "Desktop app is locked. Please enter PIN."}},
      {ar::SessionUnlocked{"s"}, hr::SessionUnlocked{"s"}},
      {ar::TotpRequired{"s", "m", {}}, hr::TotpRequired{"s", "m", {}}},
      {ar::TotpRequired{"s", "m", 42}, hr::TotpRequired{"s", "m", 42}},
      // The host takes only the session id of this one.
      {ar::NotificationShown{"s", "pw", "u"}, hr::NotificationShown{"s"}},
      {ar::Pong{false, {}}, hr::Pong{false, {}}},
      {ar::Pong{true, 18446744073709551615u}, hr::Pong{true, 18446744073709551615u}},
      {ar::Error{"unauthorized"}, hr::Error{"unauthorized"}},
      {ar::SiteUsernames{{"ada", kOddText}, signature}, hr::SiteUsernames{{"ada", kOddText}, signature}},
      {ar::SiteUsernames{{}, {}}, hr::SiteUsernames{{}, {}}},
      {ar::SiteMetadata{255, true, {}}, hr::SiteMetadata{255, true, {}}},
      {ar::TotpConfigStatus{true}, hr::TotpConfigStatus{true}},
      {ar::TotpCode{"123 456", signature}, hr::TotpCode{"123 456", signature}},
      {ar::SsoCredentials{"u", "p", {}}, hr::SsoCredentials{"u", "p", {}}},
      {ar::PasskeyCreated{{1}, {}, {255, 0}}, hr::PasskeyCreated{{1}, {}, {255, 0}}},
      {ar::PasskeyChallengeSigned{{1}, {2}, {3}, {4}}, hr::PasskeyChallengeSigned{{1}, {2}, {3}, {4}}},
      {ar::PasskeysForRp{{*passkey}, {}}, hr::PasskeysForRp{{*sorted}, {}}},
      {ar::PasskeysForRp{{}, hollistern::app::Bytes{5}}, hr::PasskeysForRp{{}, h::Bytes{5}}},
      {ar::ActivePasskeySet{}, hr::ActivePasskeySet{}},
      {ar::ActivePasskey{{}}, hr::ActivePasskey{{}}},
      {ar::ActivePasskey{hollistern::app::Bytes{1, 2}}, hr::ActivePasskey{h::Bytes{1, 2}}},
      {ar::AuthenticatorShown{}, hr::AuthenticatorShown{}},
      {ar::SigningPublicKey{"MCow", ""}, hr::SigningPublicKey{"MCow", ""}},
  };
}

TEST(BridgeProtocol, EveryReplyTheHostKnowsReadsInTheHost) {
  // Sized by the host's variant and not the application's, because the replies only the
  // application has are covered by the next test.
  std::vector<bool> covered(std::variant_size_v<h::IpcResponse>, false);
  for (const ReplyCase& c : reply_cases()) {
    covered[c.read.index()] = true;
    // The view belongs to the temporary that the writer returns, so the text is copied into a
    // string that is still valid for the read and for the failure messages.
    const std::string text(a::write_ipc_response(c.written).view());
    auto read = h::read_ipc_response_json(text);
    ASSERT_TRUE(read) << text << ": " << read.error().message();
    EXPECT_EQ(*read, c.read) << text;
    EXPECT_EQ(json::tag_name(c.written), json::tag_name(*read));
  }
  for (std::size_t i = 0; i < covered.size(); ++i) EXPECT_TRUE(covered[i]) << "reply " << i << " is not checked";
}

// Builds the host's full error text from its own table of names, then sends it each reply it
// should refuse. The last loop proves that the list of such replies is complete.
TEST(BridgeProtocol, TheApplicationsOwnRepliesAreUnknownToTheHost) {
  // Takes the form `A`, `B`, `C`: the separator goes in front of each name but the first. The
  // order is that of the host's table, and the error must list the names in that same order.
  std::string known;
  for (std::string_view tag : json::VariantTable<h::IpcResponse>::names) {
    if (!known.empty()) known += ", ";
    known += "`" + std::string(tag) + "`";
  }
  const std::vector<a::IpcResponse> own = {ar::Success{"ok"}, ar::PushRequestCreated{"r"},
                                           ar::PushApprovalStatus{"approved"}, ar::PushTotpCode{"123456"},
                                           ar::Passkeys{{}}};
  // Filled while the replies are checked and searched by the final loop, so that loop has to come
  // second. The views are kept after each pass, which needs tag names that outlive it.
  std::vector<std::string_view> own_tags;
  for (const a::IpcResponse& reply : own) {
    const std::string_view tag = json::tag_name(reply);
    own_tags.push_back(tag);
    // The temporary holding the text lives until the end of this statement, long enough for the
    // host to read the view.
    auto read = h::read_ipc_response_json(a::write_ipc_response(reply).view());
    ASSERT_FALSE(read) << tag;
    const std::string expected =
        "unknown variant `" + std::string(tag) + "`, expected one of " + known + " at line 1 column ";
    // Only the start is compared, since the column that follows depends on the text of each reply.
    // The line is fixed at 1, so the reply has to be written without line breaks before its tag.
    EXPECT_TRUE(read.error().message().starts_with(expected)) << read.error().message();
  }
  // Every application tag is either one of the host's 19 or one of these five.
  for (std::string_view tag : json::VariantTable<a::IpcResponse>::names) {
    const bool host_knows = h::ipc_response_type_from_str(tag).has_value();
    const bool own_tag = std::find(own_tags.begin(), own_tags.end(), tag) != own_tags.end();
    // Not equal on two booleans means exactly one is true. A tag that both sides claim fails as
    // true and true; a new application reply missing from both lists fails as false and false.
    EXPECT_NE(host_knows, own_tag) << tag;
  }
}

}  // namespace
