// Checks the bridge's channel security against tools that share nothing with it: the session key
// against b3sum, the frames against Python's cryptography (both directions, byte for byte with a
// fixed nonce), the signed payload text by openssl verifying an Ed25519 signature over it; and the
// token texts, the frame refusals and their order.
#include "hollistern/bridge_channel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "hollistern/codec.h"
#include "hollistern/crypto/ed25519.h"
#include "hollistern/json.h"
#include "hollistern/testing/support.h"

namespace hollistern::bridge {
namespace {

using crypto::Bytes;
using crypto::ByteView;

// The distribution runs over int because the standard allows no byte type there, and each draw is
// narrowed afterwards. The caller's generator moves on with each call, so two calls in a row give
// different bytes, and the order of calls decides which test data comes out.
Bytes random_bytes(std::size_t n, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
  return out;
}

// Copies the bytes one for one, zero bytes included, so binary data can go to a command's standard
// input as a string.
std::string text_of(ByteView b) { return {b.begin(), b.end()}; }

// Hands out the nonces a test chose, in order; fails once they are used up.
class FixedRandom final : public crypto::RandomSource {
 public:
  // Copies the nonces into a deque because fill() takes them from the front. The caller's vector
  // stays intact and can still serve as the record of which nonce went with which frame.
  explicit FixedRandom(std::vector<Bytes> nonces) : nonces_(nonces.begin(), nonces.end()) {}
  Status fill(std::span<std::uint8_t> out) override {
    // A request of another size fails as well, and leaves the nonce in the queue. With 12-byte
    // nonces a sealer that asked for 16 bytes would get this error, not a partly filled buffer.
    if (nonces_.empty() || nonces_.front().size() != out.size()) return fail("no more bytes");
    std::copy(nonces_.front().begin(), nonces_.front().end(), out.begin());
    nonces_.pop_front();
    return {};
  }

 private:
  std::deque<Bytes> nonces_;
};

// ---- Session key -------------------------------------------------------------------------------

std::string b3sum_derive_key(ByteView token_bytes) {
  // The context string goes on the command line and the token bytes through standard input. With
  // --no-names the tool prints just the hex digest and a newline, which is stripped below before
  // the comparison.
  auto run = testing::run_command({"b3sum", "--derive-key", std::string(kSessionKeyContext), "--no-names"},
                                  text_of(token_bytes));
  // The ASSERT_ macros return without a value and so cannot stand in a function that returns a
  // string. After a failed run the caller goes on to compare whatever was printed.
  EXPECT_EQ(run.status, 0);
  while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

// Two digests are written out as constants, so a change of context string or derivation shows even
// if it were made on both sides of the b3sum comparison. The random tokens then widen the check
// beyond regular byte patterns.
TEST(BridgeSessionKey, IsBlake3DeriveKeyOfTheTokenBytesAsB3sumComputesIt) {
  Bytes zeros(kTokenBytes, 0);
  Bytes counting(kTokenBytes);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(codec::hex_encode(derive_session_key(zeros).span()),
            "b3c88af17d4ed3d34065bb530c2d202dc20db5101575bac138871d494390571f");
  EXPECT_EQ(codec::hex_encode(derive_session_key(counting).span()),
            "637dc43fa991bff8ef24847a69afbad4065c08a12ffb860ec12aa4be3aaae719");
  // Ties the constant above to the external tool, which also shows that the wrapper passes context
  // and input correctly before the loop relies on it.
  EXPECT_EQ(b3sum_derive_key(zeros), "b3c88af17d4ed3d34065bb530c2d202dc20db5101575bac138871d494390571f");

  // A fixed seed repeats the same tokens from run to run, so a failure can be reproduced.
  std::mt19937 rng(2112);
  for (int i = 0; i < 8; ++i) {
    const Bytes token = random_bytes(kTokenBytes, rng);
    const SecretBuffer key = derive_session_key(token);
    EXPECT_EQ(key.size(), kSessionKeySize);
    EXPECT_EQ(codec::hex_encode(key.span()), b3sum_derive_key(token));
  }
}

// ---- Token -------------------------------------------------------------------------------------

TEST(BridgeToken, ReadsTheTokenFileAsTheHostDoes) {
  // Gives 64 characters, "abab...", the valid text from which most rows below are cut or extended.
  const std::string digits = codec::hex_encode(Bytes(kTokenBytes, 0xAB));
  struct Case {
    std::string file;
    std::string error;  // empty: accepted
  };
  // White space is trimmed at the ends but refused inside. An odd length comes first, then the
  // first bad character, then the decoded size: 66 good digits give 33 bytes and the size error.
  // Length is counted in bytes: 61 digits, the two bytes of "é" and "a" make 64, so that row
  // passes the length test and fails at position 61. The literal with "\x01" is split because the
  // "a" after it would otherwise be read as part of the escape.
  const std::vector<Case> cases = {
      {digits, ""},
      {digits + "\n", ""},
      {" \t\r\n" + digits + "\xe2\x80\x83\n", ""},  // Unicode white space (an em space) at both ends
      {"ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB", ""},
      {"", "Token must be 32 bytes"},
      {"\n", "Token must be 32 bytes"},
      {digits.substr(1), "Bad token hex: Odd number of digits"},
      {"g" + digits.substr(1, 61) + "zz", "Bad token hex: Invalid character 'g' at position 0"},
      {"zz" + digits.substr(1), "Bad token hex: Odd number of digits"},  // the length is judged first
      {digits + "ab", "Token must be 32 bytes"},
      {digits.substr(0, 10) + " " + digits.substr(11), "Bad token hex: Invalid character ' ' at position 10"},
      {digits.substr(0, 61) + "\xc3\xa9" + "a", "Bad token hex: Invalid character '\xc3\xa9' at position 61"},
      {digits.substr(0, 62) + "'a", "Bad token hex: Invalid character '\\'' at position 62"},
      {digits.substr(0, 62) + "\x01"
                              "a",
       "Bad token hex: Invalid character '\\u{1}' at position 62"},
  };
  for (const Case& c : cases) {
    auto bytes = token_bytes_from_file_text(c.file);
    if (c.error.empty()) {
      // Stops the test here, since the next line dereferences the result. Printing the file text
      // tells which row failed.
      ASSERT_TRUE(bytes) << c.file << ": " << bytes.error().message();
      EXPECT_TRUE(bytes->equals(Bytes(kTokenBytes, 0xAB))) << c.file;
    } else {
      ASSERT_FALSE(bytes) << c.file;
      EXPECT_EQ(bytes.error().message(), c.error) << c.file;
    }
  }
  // The bridge server decodes its own token without the host's length rule.
  auto short_token = decode_token_hex("0a0B");
  // Four digits of mixed case give two bytes, a size that token_bytes_from_file_text would refuse.
  ASSERT_TRUE(short_token);
  EXPECT_TRUE(short_token->equals(Bytes{0x0A, 0x0B}));
}

TEST(BridgeToken, ComparesTextsNotBytes) {
  const std::string token = codec::hex_encode(Bytes(kTokenBytes, 0x5C));
  std::string last_differs = token;
  // The token ends in "c", so this changes just the final character. A comparison that stopped
  // early would miss it.
  last_differs.back() = 'd';
  std::string upper = token;
  upper[0] = 'C';
  EXPECT_TRUE(token_texts_match(token, token));
  EXPECT_FALSE(token_texts_match(last_differs, token));
  EXPECT_FALSE(token_texts_match(upper, token));  // the same bytes, another text
  // Nothing is trimmed here, unlike in the reading of the token file. A caller must pass the text
  // without its line end.
  EXPECT_FALSE(token_texts_match(token + "\n", token));
  EXPECT_FALSE(token_texts_match("", token));
  // A matching prefix of 63 characters is not a match, so the length has to count too.
  EXPECT_FALSE(token_texts_match(token.substr(0, 63), token));
}

// ---- Frames ------------------------------------------------------------------------------------

class BridgeFrames : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, and the fixed token bytes give each of them the
  // same session key.
  BridgeFrames() : key_(derive_session_key(Bytes(kTokenBytes, 7))) {}

  // One line of the oracle's answer per case.
  static std::vector<std::string> oracle(const std::vector<json::Value>& cases) {
    // The cases go out as one JSON object per line in a single run, so Python starts once per
    // batch and not once per case.
    std::string input;
    for (const json::Value& c : cases) input += json::write(c) + "\n";
    const auto script = (testing::source_dir() / "common/tests/oracles/bridge_frames.py").string();
    const auto run = testing::run_command({"/usr/bin/python3", script}, input);
    EXPECT_EQ(run.status, 0) << "the oracle failed";
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Cuts at each newline and keeps empty lines. They matter: opening a frame with an empty
    // plaintext is answered by an empty hex text. Output after the last newline would be dropped
    // and then show up in the count below.
    for (std::size_t nl; (nl = run.out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(run.out.substr(start, nl - start));
    }
    // Callers index the answers by case number, which holds only with one line per case in the
    // order sent.
    EXPECT_EQ(lines.size(), cases.size());
    return lines;
  }

  // Key, nonce and plaintext travel as hex because JSON strings hold text and these are arbitrary
  // bytes.
  json::Value seal_case(ByteView nonce, ByteView plaintext) const {
    return json::Value::object({{"op", json::Value::string("seal")},
                                {"key", json::Value::string(codec::hex_encode(key_.span()))},
                                {"nonce", json::Value::string(codec::hex_encode(nonce))},
                                {"plaintext", json::Value::string(codec::hex_encode(plaintext))}});
  }
  // The frame is already text and goes in unchanged, so Python has to parse the very characters
  // that seal_frame produced.
  json::Value open_case(const std::string& frame) const {
    return json::Value::object({{"op", json::Value::string("open")},
                                {"key", json::Value::string(codec::hex_encode(key_.span()))},
                                {"frame", json::Value::string(frame)}});
  }

  // A frame that opens yields a marker in place of an error text. An unexpected success then fails
  // the comparison in the caller, and error() is not called on a result that has none.
  std::string open_error(std::string_view frame) const {
    auto r = open_frame(key_.span(), frame);
    return r ? "(opened)" : r.error().message();
  }

  SecretBuffer key_;
};

TEST_F(BridgeFrames, AgreeByteForByteWithPythonsCryptographyBothWays) {
  std::mt19937 rng(44);
  // Sizes 0, 1 and 2 cover the three Base64 tail lengths, since 28 more bytes are encoded with
  // each plaintext. The largest goes past 64 KiB.
  const std::vector<std::size_t> sizes = {0, 1, 2, 3, 16, 100, 1000, 70000};
  std::vector<Bytes> nonces;
  std::vector<Bytes> plaintexts;
  for (std::size_t n : sizes) {
    // Nonce and plaintext of one size share an index in their vectors, and the loops below depend
    // on that.
    nonces.push_back(random_bytes(12, rng));
    plaintexts.push_back(random_bytes(n, rng));
  }
  plaintexts[3] = {'{', '"', 't', '}'};
  // Cuts the text back to three bytes so that it still has the length recorded in sizes[3].
  plaintexts[3].resize(3);

  // Python seals with the nonce we fix through the seam; our frame must be the same text.
  std::vector<json::Value> seals;
  for (std::size_t i = 0; i < sizes.size(); ++i) seals.push_back(seal_case(nonces[i], plaintexts[i]));
  const std::vector<std::string> python_frames = oracle(seals);
  // Each seal_frame call takes the next nonce, so the loop must seal in the same order in which
  // the cases went to Python. One extra call with this source would shift the nonces of the frames
  // that follow.
  FixedRandom fixed(nonces);
  std::vector<json::Value> opens;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto ours = seal_frame(key_.span(), plaintexts[i], fixed);
    ASSERT_TRUE(ours) << ours.error().message();
    EXPECT_EQ(*ours, python_frames[i]) << sizes[i];
    // And ours opens what Python sealed.
    auto opened = open_frame(key_.span(), python_frames[i]);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->equals(plaintexts[i])) << sizes[i];
    // Frames sealed with the kernel's nonces go the other way.
    auto fresh = seal_frame(key_.span(), plaintexts[i]);
    ASSERT_TRUE(fresh);
    // Collected here and opened in one batch after the loop, to spare a Python process per size.
    opens.push_back(open_case(*fresh));
  }
  const std::vector<std::string> python_opened = oracle(opens);
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(python_opened[i], codec::hex_encode(plaintexts[i]));

  // Under another key Python refuses our frame, as we refuse its.
  const SecretBuffer other = derive_session_key(Bytes(kTokenBytes, 8));
  auto foreign = seal_frame(other.span(), plaintexts[4]);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(oracle({open_case(*foreign)})[0], "ERROR decryption");
  EXPECT_EQ(open_error(*foreign), kFrameDecryptionFailed);
}

TEST_F(BridgeFrames, SealingTwiceGivesTwoFramesThatBothOpen) {
  const std::string text = R"({"type":"ping"})";
  auto first = seal_frame(key_.span(), crypto::bytes_of(text));
  auto second = seal_frame(key_.span(), crypto::bytes_of(text));
  ASSERT_TRUE(first && second);
  // The same key and text must still give different frames, because a fresh nonce is drawn for
  // each. Repeating a nonce under one key would break the encryption.
  EXPECT_NE(*first, *second);
  for (const std::string& frame : {*first, *second}) {
    auto opened = open_frame(key_.span(), frame);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->view(), text);
  }
}

TEST_F(BridgeFrames, LengthIsFourPlusTheBase64OfTwentyEightBytesMore) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 17u, 1024u, 65536u}) {
    auto frame = seal_frame(key_.span(), Bytes(n, 'x'));
    ASSERT_TRUE(frame);
    // The 28 bytes are a 12-byte nonce and a 16-byte tag, and adding 2 rounds the division by 3
    // up. For n = 2 that is 4 + 4 * (32 / 3) = 44 characters, for n = 3 it is 4 + 4 * (33 / 3) =
    // 48.
    EXPECT_EQ(frame->size(), 4 + 4 * ((n + 28 + 2) / 3)) << n;
    EXPECT_TRUE(frame->starts_with("ENC:"));
  }
  auto empty = seal_frame(key_.span(), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 44u);
  auto opened = open_frame(key_.span(), *empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST_F(BridgeFrames, OpeningRefusesInItsOrderWithItsTexts) {
  auto good = seal_frame(key_.span(), crypto::bytes_of("{}"));
  ASSERT_TRUE(good);
  // Two plaintext bytes and 28 more make 30, so the body is 40 characters without padding. The
  // offsets expected below count from the start of this body, not from "ENC:".
  const std::string body = good->substr(4);
  std::string flipped = *good;
  // Swaps in another letter of the alphabet, so the Base64 still decodes and the refusal has to
  // come from the authentication. The test for 'A' makes sure that the character really changes.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // Builds a frame with a proper prefix and valid Base64 over n bytes that were never sealed. 11
  // and 12 bytes lie on either side of the nonce length, and 27 is one short of nonce plus tag.
  const auto base64_of = [](std::size_t n) { return "ENC:" + codec::base64_encode(Bytes(n, 1)); };
  struct Case {
    std::string frame;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "not encrypted"},
      {"ENC", "not encrypted"},
      {"enc:" + body, "not encrypted"},
      {"{\"type\":\"pong\"}", "not encrypted"},
      {"ENC:", "frame too short"},
      {base64_of(11), "frame too short"},
      {base64_of(12), "IPC decryption failed (wrong key or corrupt frame)"},
      {base64_of(27), "IPC decryption failed (wrong key or corrupt frame)"},
      {flipped, "IPC decryption failed (wrong key or corrupt frame)"},
      // The Base64 decoder's own texts.
      {*good + "\n", "Invalid byte 10, offset " + std::to_string(body.size()) + "."},
      {"ENC:" + body.substr(0, 20) + "\n" + body.substr(21), "Invalid byte 10, offset 20."},
      // One character too many: the length is judged before the characters.
      {"ENC:" + body.substr(0, 20) + "\n" + body.substr(20), "Encoded text cannot have a 6-bit remainder."},
      {"ENC:AAAAAAAAAAAAAAAAAA", "Invalid padding"},  // 18 characters: the "==" left off
      {"ENC:AAAAAAAAAAAAAAAAAB==", "Invalid last symbol 66, offset 17."},
      {"ENC:AAAAAAAAAAAAAAAA-AAA", "Invalid byte 45, offset 16."},
  };
  for (const Case& c : cases) EXPECT_EQ(open_error(c.frame), c.error) << c.frame;
}

TEST_F(BridgeFrames, ARandomSourceThatFailsGivesAnErrorNamingTheRng) {
  // With no nonces queued the first request fails, which stands in for a random source that cannot
  // deliver.
  FixedRandom exhausted({});
  auto frame = seal_frame(key_.span(), crypto::bytes_of("{}"), exhausted);
  ASSERT_FALSE(frame);
  // The message joins the sealer's own wording to the source's error text, so the cause stays
  // visible.
  EXPECT_EQ(frame.error().message(), "Failed to draw a frame nonce from the rng: no more bytes");
}

// ---- Signed payload ----------------------------------------------------------------------------

TEST(BridgeSignedPayload, IsSortedCompactTextThatOpensslVerifies) {
  // Built with "site" before "password", as a handler might.
  const json::Value payload = json::Value::object({
      {"site", json::Value::string("bücher.example/ä")},
      {"password", json::Value::string("p\"w\\d\t\x01/")},
      {"username", json::Value::string("ada")},
      {"version", json::Value::unsigned_integer(3)},
      {"nested", json::Value::object({{"z", json::Value::boolean(true)}, {"a", json::Value::null()}})},
  });
  const std::string text = signed_payload_text(payload);
  // Keys are sorted inside the nested object too. "/" and the UTF-8 letters stay as they are,
  // while the quote, the backslash and the control characters are escaped. The literal is split
  // after "\xbc" because the "c" of "cher" would be read as another hex digit.
  EXPECT_EQ(text,
            "{\"nested\":{\"a\":null,\"z\":true},\"password\":\"p\\\"w\\\\d\\t\\u0001/\",\"site\":"
            "\"b\xc3\xbc"
            "cher.example/\xc3\xa4\",\"username\":\"ada\",\"version\":3}");

  const Bytes seed(crypto::kEd25519SeedSize, 0x42);
  auto pair = crypto::ed25519_key_pair(seed);
  ASSERT_TRUE(pair);
  auto signature = crypto::ed25519_sign(seed, crypto::bytes_of(text));
  ASSERT_TRUE(signature);
  // SubjectPublicKeyInfo of an Ed25519 key: the fixed prefix, then the 32 key bytes.
  Bytes spki = *codec::hex_decode("302a300506032b6570032100");
  spki.insert(spki.end(), pair->public_key.begin(), pair->public_key.end());
  const testing::ScratchDir dir;
  const std::string der = dir.write("key.der", spki);
  const std::string pem = dir.path("key.pem");
  // Has openssl parse the DER key and write it as PEM for the calls below. A key it rejects stops
  // the test here, so the later non-zero status is not mistaken for a refused signature.
  ASSERT_EQ(testing::run_command({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pem}).status, 0);
  // Both calls check the same signature and differ just in the message written to msg.bin. -rawin
  // hands openssl the message itself and not a digest of it, as Ed25519 needs.
  auto verify = [&](const std::string& message) {
    return testing::run_command({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", pem, "-sigfile",
                                 dir.write("sig.bin", *signature), "-in",
                                 dir.write("msg.bin", crypto::bytes_of(message))})
        .status;
  };
  EXPECT_EQ(verify(text), 0);
  // json::write keeps the order in which the object was built, with "site" first. A signer or
  // verifier that used it in place of signed_payload_text would produce other bytes, and the
  // signature would not hold.
  EXPECT_NE(verify(std::string(json::write(payload).view())), 0) << "the insertion order is not what is signed";
}

}  // namespace
}  // namespace hollistern::bridge
