// The portal's records without a network: the wire form of a document and its Base64, the strict
// reply readers, the sorted request bodies, the portal address, the status text, the time text and
// the sync record's epochs.
#include "sync_client/wire.h"

#include <gtest/gtest.h>

#include "sync_client/https.h"
#include "sync_client/sync_state.h"

namespace hollistern::app::sync_client {
namespace {

using namespace std::chrono;

// Splices the text in unquoted and unescaped as the sole element of the array, so a caller can
// also pass a bare array or an object with a repeated key.
std::string documents_reply(const std::string& document) { return R"({"data":{"documents":[)" + document + "]}}"; }

// The arguments are raw JSON text, not values: a string must bring its own quotes, as the default
// data does, while `5` becomes a number. This is what lets a test turn the clock into a string by
// passing `"\"5\""`.
std::string wire_document(const std::string& data = R"("AQI=")", const std::string& hlc = "5",
                          const std::string& version = "2") {
  return R"({"docUuid":"d","encryptedData":)" + data + R"(,"hlcTimestamp":)" + hlc + R"(,"nodeId":"n","version":)" +
         version + R"(,"deleted":false})";
}

TEST(SyncWire, DocumentsMapOneToOneWithPaddedBase64) {
  // The clock is 2^64 - 1, which a signed 64-bit integer or a double can't hold exactly. The byte
  // 0xff encodes to a text with `/` and two pads, so it tells the standard Base64 alphabet from
  // the URL-safe one, which has `_` there.
  const SyncDocument document{"id-1", {0xff}, 18446744073709551615ull, "node", 3, true};
  const SyncDocumentWire wire = to_wire(document);
  EXPECT_EQ(wire.encrypted_data, "/w==");
  EXPECT_EQ(wire.hlc_timestamp, 18446744073709551615ull);
  auto back = from_wire(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, document);
  EXPECT_EQ(to_wire(SyncDocument{"e", {}, 0, "n", 0, false}).encrypted_data, "");
  // One form per rule: missing padding, the two URL-safe characters, a space inside and a space in
  // front. The last, `/x==`, has the right shape, but one byte uses just the top two bits of its
  // second character: `w` is 110000 and leaves zeros, `x` is 110001 and leaves a stray bit.
  for (const char* bad : {"/w", "-w==", "_w==", "/w= =", " /w==", "/x=="}) {
    auto decoded = from_wire(SyncDocumentWire{"d", bad, 1, "n", 1, false});
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(decoded.error().message(), kBase64DecodeFailed) << bad;
  }
}

TEST(SyncWire, PullRepliesAreReadStrictly) {
  // White space around the object and unknown members at both levels are accepted, so a portal
  // that adds fields doesn't break the reader.
  auto read = read_pull_response(R"( {"data":{"documents":[],"more":1},"meta":{}} )");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->empty());
  auto one = read_pull_response(documents_reply(wire_document(R"("AQI=")", "18446744073709551615")));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ((*one)[0].hlc_timestamp, 18446744073709551615ull);

  // The cases differ from a good reply in one respect: a missing wrapper or key, text after the
  // end, a repeated key, an array where an object belongs or the reverse, or a number that is
  // negative, fractional, quoted or too large. 18446744073709551616 is 2^64, one past the largest
  // unsigned 64-bit value. Arrays with the values in field order are refused too, as members must
  // be named.
  const std::vector<std::string> refused{
      R"({"documents":[]})",
      R"({"data":{}})",
      R"({"data":{"documents":[]}} x)",
      R"({"data":{"documents":[]},"data":{"documents":[]}})",
      R"({"data":[[]]})",
      R"({"data":{"documents":{}}})",
      documents_reply(wire_document(R"("AQI=")", "-1")),
      documents_reply(wire_document(R"("AQI=")", "1.5")),
      documents_reply(wire_document(R"("AQI=")", "\"5\"")),
      documents_reply(wire_document(R"("AQI=")", "5", "18446744073709551616")),
      documents_reply(R"(["d","AQI=",5,"n",2,false])"),
      documents_reply(
          R"({"docUuid":"d","docUuid":"e","encryptedData":"","hlcTimestamp":1,"nodeId":"n","version":1,"deleted":false})"),
      documents_reply(R"({"docUuid":"d","encryptedData":"","hlcTimestamp":1,"nodeId":"n","version":1})"),
  };
  for (const std::string& body : refused) EXPECT_FALSE(read_pull_response(body)) << body;
  // The refusal has to name the missing key, so that a failed sync can be traced to it.
  auto named = read_pull_response(R"({"data":{}})");
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().message().find("documents"), std::string::npos) << named.error().message();
}

TEST(SyncWire, ChallengeAndTokenRepliesNeedTheirKeys) {
  // An empty `challengeId` counts as present: the reader checks that the key is there and holds a
  // text, not that the text says anything.
  auto challenge = read_passkey_challenge_response(R"({"data":{"challengeId":"","challenge":"0A1b","x":1}})");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->challenge_id, "");
  EXPECT_EQ(challenge->challenge, "0A1b");
  // First the key is absent, then it is there with a number for its value; both are refused.
  EXPECT_FALSE(read_otp_verify_response(R"({"data":{"challenge":"00"}})"));
  EXPECT_FALSE(read_otp_verify_response(R"({"data":{"challengeId":1,"challenge":"00"}})"));
  auto token = read_passkey_login_response(R"({"data":{"accessToken":"t"}})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->view(), "t");
  // The access token has one accepted name, and a second JSON value after a complete reply is
  // refused even though the first alone would do.
  EXPECT_FALSE(read_passkey_register_response(R"({"data":{"token":"t"}})"));
  EXPECT_FALSE(read_passkey_register_response(R"({"data":{"accessToken":"t"}}{})"));
}

TEST(SyncWire, RequestBodiesHaveTheirKeysInAscendingOrder) {
  // The pairs go in with `challengeId` first and come out with `authenticatorData` first, so the
  // order is made by the builder and callers needn't sort.
  EXPECT_EQ(
      text_body({{"challengeId", "c"}, {"credentialId", "i"}, {"authenticatorData", "a"}, {"signature", "s"}}).view(),
      R"({"authenticatorData":"a","challengeId":"c","credentialId":"i","signature":"s"})");
  const SyncDocument document{"id", {1}, 7, "node", 2, false};
  EXPECT_EQ(push_body(std::span(&document, 1)).view(),
            R"({"documents":[{"deleted":false,"docUuid":"id","encryptedData":"AQ==","hlcTimestamp":7,)"
            R"("nodeId":"node","version":2}]})");
  // With nothing to push the body still carries the `documents` key with an empty array.
  EXPECT_EQ(push_body({}).view(), R"({"documents":[]})");
}

TEST(SyncWire, PortalAddressesAreHttpsWithAHostName) {
  // Without a port in the text the HTTPS default 443 is filled in.
  auto address = parse_portal_address("https://portal.hollistern.com/api/v1");
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, (PortalAddress{"portal.hollistern.com", 443, "/api/v1"}));
  // The slash at the end is dropped from the base path, so both spellings give `/api/v1` and a
  // request path can be appended to either.
  auto with_port = parse_portal_address("https://portal.hollistern.test:8443/api/v1/");
  ASSERT_TRUE(with_port);
  EXPECT_EQ(*with_port, (PortalAddress{"portal.hollistern.test", 8443, "/api/v1"}));
  // In order: plain HTTP, user information, an IPv6 literal, port 0, a query, an empty host, and a
  // colon with no port after it.
  for (const char* bad : {"http://portal.hollistern.com/api/v1", "https://user@portal/api", "https://[::1]/api",
                          "https://portal.hollistern.com:0/api", "https://portal.hollistern.com/api?x=1",
                          "https:///api/v1", "https://portal.hollistern.com:/api"}) {
    auto parsed = parse_portal_address(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_TRUE(parsed.error().message().starts_with(std::string("Invalid portal address ") + bad + ": ")) << bad;
  }
}

TEST(SyncWire, StatusTextsUseTheStandardReasonPhrase) {
  EXPECT_EQ(status_text(400), "400 Bad Request");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // 299 and 520 have no registered phrase; the number is kept and `Unknown` stands in for the
  // phrase.
  EXPECT_EQ(status_text(299), "299 Unknown");
  EXPECT_EQ(status_text(520), "520 Unknown");
}

TEST(SyncState, TimesAreRfc3339WithTheFewestFractionDigits) {
  const WallTime base = sys_days(year(2026) / 3 / 1) + 9h + 15min + 27s;
  EXPECT_EQ(rfc3339(base), "2026-03-01T09:15:27+00:00");
  // Fraction digits come in groups of three: 120 ms prints as `.120`, not `.12`, and a single
  // nanosecond needs all nine digits. A whole second has no fraction or point at all.
  EXPECT_EQ(rfc3339(base + 120ms), "2026-03-01T09:15:27.120+00:00");
  EXPECT_EQ(rfc3339(base + 123456us), "2026-03-01T09:15:27.123456+00:00");
  EXPECT_EQ(rfc3339(base + 123456789ns), "2026-03-01T09:15:27.123456789+00:00");
  EXPECT_EQ(rfc3339(base + 1ns), "2026-03-01T09:15:27.000000001+00:00");
}

TEST(SyncState, ADisconnectStartsAnEpochInWhichOlderCyclesRecordNothing) {
  const WallTime at = sys_days(year(2026) / 1 / 1);
  // The clock is passed in and stands still, so the expected time texts are exact.
  SyncManagerState state([at] { return at; });
  EXPECT_FALSE(state.pending());
  const CycleTicket first = state.enter();
  const CycleTicket second = state.enter();
  EXPECT_TRUE(state.pending());
  state.leave(first);
  EXPECT_TRUE(state.pending()) << "a waiting cycle keeps the status pending";
  // The second ticket is still of the current epoch here, so its failure is recorded; the same
  // ticket is turned away after the disconnect below.
  EXPECT_TRUE(state.record_failure(second, "Push failed: x"));
  EXPECT_EQ(state.last_error(), "Push failed: x");
  state.disconnect();
  EXPECT_FALSE(state.pending());
  EXPECT_EQ(state.last_error(), std::nullopt);
  EXPECT_FALSE(state.current(second));
  // A cycle that was under way at the disconnect may still finish. Its success must not bring back
  // a last-synced time for a device that has disconnected.
  EXPECT_FALSE(state.record_success(second, at));
  EXPECT_EQ(state.last_synced_text(), std::nullopt);
  // A cycle gives its ticket back even when its epoch is over. That must not upset the pending
  // state of the new epoch, which the last check confirms once the third cycle has left.
  state.leave(second);
  const CycleTicket third = state.enter();
  EXPECT_TRUE(state.record_success(third, at));
  EXPECT_EQ(state.last_synced_text(), "2026-01-01T00:00:00+00:00");
  state.leave(third);
  EXPECT_FALSE(state.pending());
}

}  // namespace
}  // namespace hollistern::app::sync_client
