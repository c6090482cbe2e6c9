// Handshake lines of the daemon: fixed shapes written with the shared JSON writer, and a reader of
// the answer whose failures each carry their own text for the connection handler to report.
#include "types/handshake.h"

#include <array>
#include <limits>
#include <optional>

#include "hollistern/codec.h"
#include "hollistern/ipc_handshake_keys.h"
#include "hollistern/json.h"
#include "hollistern/json_record.h"
#include "hollistern/text.h"

namespace hollistern::enclave {

namespace {

using namespace ipc_handshake;

// The connection handler ends the handshake with these texts.
constexpr std::string_view kInvalidJson = "Invalid handshake response JSON";
constexpr std::string_view kMissingHmac = "Missing hmac field in handshake response";
constexpr std::string_view kInvalidHmacHex = "Invalid hex in HMAC response";
constexpr std::string_view kMissingAppNonce = "Missing app_nonce field in handshake response";
constexpr std::string_view kInvalidAppNonceHex = "Invalid hex in app_nonce";

// A hex member: present as a string, then decodable.
Result<std::vector<std::uint8_t>> read_hex_member(const json::Value* value, std::string_view missing,
                                                  std::string_view invalid) {
  if (value == nullptr || value->kind() != json::Kind::String) return fail(std::string(missing));
  auto bytes = codec::hex_decode(value->as_string());
  if (!bytes) return fail(std::string(invalid), bytes.error());
  return bytes;
}

}  // namespace

SecretString write_handshake_challenge(std::span<const std::uint8_t, kHandshakeNonceLength> nonce) {
  return json::Writer()
      .begin_object()
      .key(kTag)
      .string(kChallenge)
      .key(kNonce)
      .string(codec::hex_encode(nonce))
      .end_object()
      .take();
}

SecretString write_handshake_authenticated(std::span<const std::uint8_t, kHandshakeHmacLength> server_hmac) {
  return json::Writer()
      .begin_object()
      .key(kTag)
      .string(kAuthenticated)
      .key(kServerHmac)
      .string(codec::hex_encode(server_hmac))
      .end_object()
      .take();
}

SecretString write_handshake_rejected() {
  return json::Writer().begin_object().key(kTag).string(kRejected).end_object().take();
}

Result<HandshakeAnswer> read_handshake_answer(std::string_view line) {
  // The line handed over may still hold its line feed or a carriage return.
  auto parsed = json::parse(text::trim_ascii_blanks(line));
  if (!parsed) return fail(std::string(kInvalidJson), parsed.error());

  // The three members we read, each at most once: a repeated one would leave it open which value
  // the HMAC check and the caller check were made with.
  const json::Value* hmac = nullptr;
  const json::Value* app_nonce = nullptr;
  const json::Value* client_pid = nullptr;
  if (parsed->kind() == json::Kind::Object) {
    for (const json::Member& m : parsed->as_object()) {
      const json::Value** slot = m.key == kHmac        ? &hmac
                                 : m.key == kAppNonce  ? &app_nonce
                                 : m.key == kClientPid ? &client_pid
                                                       : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return fail(std::string(kInvalidJson), Error(json::duplicate_field(m.key)));
      *slot = &m.value;
    }
  }

  HandshakeAnswer answer;
  auto hmac_bytes = read_hex_member(hmac, kMissingHmac, kInvalidHmacHex);
  if (!hmac_bytes) return std::unexpected(std::move(hmac_bytes.error()));
  answer.hmac = std::move(*hmac_bytes);

  auto nonce_bytes = read_hex_member(app_nonce, kMissingAppNonce, kInvalidAppNonceHex);
  if (!nonce_bytes) return std::unexpected(std::move(nonce_bytes.error()));
  answer.app_nonce = std::move(*nonce_bytes);

  // Anything but a non-negative integer claims process 0, which the caller check then refuses with
  // its own text; a wrong pid is a refusal, not a malformed answer.
  if (client_pid != nullptr && client_pid->kind() == json::Kind::Unsigned) {
    answer.client_pid =
        static_cast<std::uint32_t>(client_pid->as_unsigned() & std::numeric_limits<std::uint32_t>::max());
  }
  return answer;
}

}  // namespace hollistern::enclave
