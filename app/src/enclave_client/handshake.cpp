// Reading and writing of the handshake lines on the daemon's socket.
#include "enclave_client/handshake.h"

#include <algorithm>

#include <fmt/format.h>

#include "hollistern/codec.h"
#include "hollistern/ipc_handshake_keys.h"
#include "hollistern/json.h"

namespace hollistern::app {

namespace {

using namespace ipc_handshake;

// Shown in place of the verdict when the result line carries no text "ipc".
constexpr std::string_view kUnknownVerdict = "unknown";

// The text member `key` of an object, or null when the value is no object or the member no text.
const SecretString* text_member(const json::Value& v, std::string_view key) {
  if (v.kind() != json::Kind::Object) return nullptr;
  const json::Value* member = v.find(key);
  return member != nullptr && member->kind() == json::Kind::String ? &member->as_string() : nullptr;
}

}  // namespace

Result<IpcNonce> read_ipc_challenge(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return fail("Invalid IPC challenge JSON", parsed.error());
  // Anything but a challenge here means the peer is not following the protocol; answering it would
  // hand out an HMAC for a message we never agreed to sign.
  const SecretString* tag = text_member(*parsed, kTag);
  if (tag == nullptr || *tag != kChallenge) return fail("Unexpected IPC message in place of the challenge");
  const SecretString* nonce_hex = text_member(*parsed, kNonce);
  if (nonce_hex == nullptr) return fail("Missing nonce in IPC challenge");
  auto nonce = codec::hex_decode(*nonce_hex);
  if (!nonce) return fail("Invalid hex in IPC challenge nonce", nonce.error());
  if (nonce->size() != kIpcNonceSize) {
    return fail("Invalid IPC challenge nonce length",
                Error(fmt::format("expected {} bytes, got {}", kIpcNonceSize, nonce->size())));
  }
  IpcNonce out;
  std::copy(nonce->begin(), nonce->end(), out.begin());
  return out;
}

Result<std::vector<std::uint8_t>> read_ipc_auth_result(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return fail("Invalid authentication result JSON", parsed.error());
  const SecretString* tag = text_member(*parsed, kTag);
  const std::string_view verdict = tag != nullptr ? std::string_view(*tag) : kUnknownVerdict;
  if (verdict != kAuthenticated) {
    return fail(fmt::format("IPC handshake failed: enclave rejected authentication ({})", verdict));
  }
  const SecretString* hmac_hex = text_member(*parsed, kServerHmac);
  if (hmac_hex == nullptr) return fail("Missing server_hmac in IPC authenticated message");
  auto hmac = codec::hex_decode(*hmac_hex);
  if (!hmac) return fail("Invalid hex in server_hmac", hmac.error());
  return std::move(*hmac);
}

std::string write_ipc_answer_json(std::span<const std::uint8_t> hmac, std::span<const std::uint8_t> app_nonce,
                                  std::uint32_t client_pid) {
  json::Writer w;
  w.begin_object();
  w.key(kTag).string(kAnswer);
  w.key(kHmac).string(codec::hex_encode(hmac));
  w.key(kAppNonce).string(codec::hex_encode(app_nonce));
  w.key(kClientPid).unsigned_integer(client_pid);
  w.end_object();
  return std::string(w.text().view());
}

}  // namespace hollistern::app
