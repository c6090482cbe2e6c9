// The handshake lines as the application reads and writes them.
#include "enclave_client/handshake.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace hollistern::app {
namespace {

// The bytes 0 to 31 in order, two digits each. All differ, so a swapped, dropped or shifted byte
// changes the text.
constexpr std::string_view kNonceHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// 32 bytes of 0xAB, matching the vector handed to the writer.
constexpr std::string_view kHmacHex = "abababababababababababababababababababababababababababababababab";

// Fills the nonce with 0, 1, 2 and so on up to 31, the binary form of kNonceHex.
IpcNonce counting_nonce() {
  IpcNonce n;
  std::iota(n.begin(), n.end(), std::uint8_t{0});
  return n;
}

// The whole line is compared, so member order, the absence of blanks and a line end, and the
// process id written as a number are all fixed.
TEST(IpcHandshakeLines, AnswerIsCompactLowerCaseHex) {
  const std::vector<std::uint8_t> hmac(32, 0xAB);
  const IpcNonce nonce = counting_nonce();
  EXPECT_EQ(write_ipc_answer_json(hmac, nonce, 4242), "{\"ipc\":\"response\",\"hmac\":\"" + std::string(kHmacHex) +
                                                          "\",\"app_nonce\":\"" + std::string(kNonceHex) +
                                                          "\",\"client_pid\":4242}");
}

TEST(IpcHandshakeLines, ChallengeGivesItsNonce) {
  // The first line ends in a newline; the second has none, swaps the members and uses upper-case
  // hex. Both must give the same nonce.
  for (const std::string& line : std::vector<std::string>{
           "{\"ipc\":\"challenge\",\"nonce\":\"" + std::string(kNonceHex) + "\"}\n",
           "{\"nonce\":\"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\",\"ipc\":\"challenge\"}"}) {
    auto nonce = read_ipc_challenge(line);
    ASSERT_TRUE(nonce) << nonce.error().message();
    EXPECT_EQ(*nonce, counting_nonce());
  }
}

TEST(IpcHandshakeLines, ChallengeRefusals) {
  // The rows follow the order of the checks: JSON, message kind, a nonce that is a string, hex,
  // then length. So \"zz\" fails as hex, while \"abcd\" is good hex but only 2 bytes and fails on
  // length. A good nonce does not make up for a missing kind.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "Invalid IPC challenge JSON"},
      {"{\"ipc\":\"rejected\"}", "Unexpected IPC message in place of the challenge"},
      {"{\"nonce\":\"" + std::string(kNonceHex) + "\"}", "Unexpected IPC message in place of the challenge"},
      {"{\"ipc\":\"challenge\"}", "Missing nonce in IPC challenge"},
      {"{\"ipc\":\"challenge\",\"nonce\":5}", "Missing nonce in IPC challenge"},
      {"{\"ipc\":\"challenge\",\"nonce\":\"zz\"}", "Invalid hex in IPC challenge nonce"},
      {"{\"ipc\":\"challenge\",\"nonce\":\"abcd\"}", "Invalid IPC challenge nonce length"},
  };
  for (const auto& [line, error] : cases) {
    SCOPED_TRACE(line);
    auto r = read_ipc_challenge(line);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
  }
}

TEST(IpcHandshakeLines, AuthenticationResult) {
  // The nonce text stands in as an HMAC here; the reader only decodes it and does not judge its
  // value.
  auto ok = read_ipc_auth_result("{\"ipc\":\"authenticated\",\"server_hmac\":\"" + std::string(kNonceHex) + "\"}\n");
  ASSERT_TRUE(ok) << ok.error().message();
  const IpcNonce expected = counting_nonce();
  EXPECT_EQ(*ok, std::vector<std::uint8_t>(expected.begin(), expected.end()));
  // A short HMAC is handed on; the caller's constant-time comparison refuses it.
  auto short_hmac = read_ipc_auth_result("{\"ipc\":\"authenticated\",\"server_hmac\":\"00ff\"}");
  ASSERT_TRUE(short_hmac);
  EXPECT_EQ(*short_hmac, (std::vector<std::uint8_t>{0x00, 0xff}));

  // The kind is checked before the HMAC, so a missing or non-string kind is reported as
  // \"unknown\" even when server_hmac is present. A kind that is a string is quoted in the error
  // as it came.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {"{\"ipc\":\"rejected\"}", "IPC handshake failed: enclave rejected authentication (rejected)"},
      {"{\"server_hmac\":\"00\"}", "IPC handshake failed: enclave rejected authentication (unknown)"},
      {"{\"ipc\":5,\"server_hmac\":\"00\"}", "IPC handshake failed: enclave rejected authentication (unknown)"},
      {"{\"ipc\":\"authenticated\"}", "Missing server_hmac in IPC authenticated message"},
      {"{\"ipc\":\"authenticated\",\"server_hmac\":\"xyz\"}", "Invalid hex in server_hmac"},
      {"not json", "Invalid authentication result JSON"},
  };
  for (const auto& [line, error] : refusals) {
    SCOPED_TRACE(line);
    auto r = read_ipc_auth_result(line);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
  }
}

}  // namespace
}  // namespace hollistern::app
