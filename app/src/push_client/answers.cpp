// The push connection's texts and the handling of the service's messages.
#include "push_client/answers.h"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <variant>

#include "hollistern/codec.h"
#include "hollistern/crypto/hash.h"
#include "push_client/registration.h"

namespace hollistern::app::push_client {
namespace {

// Turns one text frame from the service into a change of local state, and builds the strings the
// client signs or sends back. A frame is parsed into a variant; a registration goes to the stored
// configuration and then to the token slot, a push request to the pending list and then to the
// page. The string builders keep no state, so equal arguments give equal text. Expiry times near
// the top of the 64-bit range stick at the maximum instead of wrapping round to an early one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The order is load, save, then publish: a failed load or save returns before the slot changes, so
// the slot does not get a token that was not saved. The loaded record is edited rather than built
// anew, which keeps its other fields.
Status store_token(const server_message::RegisterSuccess& message, RwLocked<std::optional<SecretString>>& token_slot) {
  auto stored = load_push_config();
  if (!stored) return std::unexpected(std::move(stored.error()));
  stored->registration_token = message.registration_token;
  stored->expires_at = message.expires_at;
  if (auto saved = save_push_config(*stored); !saved) return saved;
  token_slot.set(message.registration_token);
  return {};
}

// Filled by position, so the order here must follow the fields of PushRequest. The last value
// turns a lifetime into a point in time: timestamp 1000 with expires_in 60 gives 1060.
PushRequest pending_entry(const server_message::PushRequest& message) {
  return PushRequest{message.request_id, message.site,      message.username,
                     message.ip_address, message.location,  message.user_agent,
                     message.challenge,  message.timestamp, saturating_add(message.timestamp, message.expires_in)};
}

void record_request(const server_message::PushRequest& message, PendingRequests& pending,
                    const std::shared_ptr<AppEvents>& events) {
  PushRequest request = pending_entry(message);
  // Copied rather than moved in, because the same request is turned into JSON below.
  pending.write([&request](std::vector<PushRequest>& requests) { requests.push_back(request); });
  if (!events) return;
  auto payload = json::parse(json::to_json(request));
  // The page polls the pending list as well: a request it was not told of is still shown.
  if (payload) (void)events->emit_all(kPushRequestEvent, *payload);
}

}  // namespace

std::string register_text(const PushConfig& config, std::uint64_t unix_time) {
  return fmt::format("{}\n{}\n{}\n{}", config.device_id, config.device_name, kClientVersion, unix_time);
}

std::string registration_signature(std::string_view public_key_hex, std::string_view signature_hex) {
  return fmt::format("ed25519:{}:{}", public_key_hex, signature_hex);
}

std::string approval_text(std::string_view request_id, std::string_view device_id, bool approved,
                          std::string_view challenge) {
  // The decision is part of the text, so a MAC computed for "true" does not fit "false".
  return fmt::format("{}\n{}\n{}\n{}", request_id, device_id, approved ? "true" : "false", challenge);
}

Result<std::string> approval_answer(const SecretString& token, std::string_view text) {
  // The key is the token's text as it stands, without decoding it first.
  auto mac = crypto::hmac_sha256(crypto::bytes_of(token.view()), crypto::bytes_of(text));
  if (!mac) return fail("Failed to compute the approval answer", std::move(mac.error()));
  return codec::hex_encode(*mac);
}

std::chrono::seconds backoff_delay(std::uint32_t attempt) {
  // 2 * 2^5 = 64 s already passes the ceiling; larger counts would only overflow the shift.
  constexpr std::uint32_t kSaturatedFrom = 5;
  // Attempts 1 to 4 give 4, 8, 16 and 32 s, and 5 or more give 60 s; 0 would give 2 s.
  if (attempt >= kSaturatedFrom) return kMaxBackoff;
  return std::min(kMaxBackoff, std::chrono::seconds(2LL << attempt));
}

Status handle_server_message(std::string_view text, PendingRequests& pending, const std::shared_ptr<AppEvents>& events,
                             RwLocked<std::optional<SecretString>>& token_slot) {
  auto message = parse_server_message(text);
  if (!message) return fail(std::string(kParseFailed), std::move(message.error()));
  // A text that does not parse has returned by now with nothing changed. Kinds not tested for here
  // end in success, so a new kind that needs action needs its own branch.
  if (const auto* success = std::get_if<server_message::RegisterSuccess>(&*message)) {
    return store_token(*success, token_slot);
  }
  if (const auto* request = std::get_if<server_message::PushRequest>(&*message)) {
    record_request(*request, pending, events);
  }
  // Acknowledgements and the service's errors ask nothing of the client.
  return {};
}

}  // namespace hollistern::app::push_client
