// Reply signatures.
#include "bridge/signature.h"

#include "hollistern/bridge_channel.h"
#include "hollistern/secret_memory.h"
#include "setup/signing_key.h"

namespace hollistern::app::bridge {

std::optional<std::string> sign_response_payload(const json::Value& payload) {
  std::string text = hollistern::bridge::signed_payload_text(payload);
  auto signature = setup::sign_payload(crypto::bytes_of(text));
  secure_wipe(text.data(), text.size());  // a signed payload may carry a password
  if (!signature) return std::nullopt;  // an unsigned reply is still sent; the cause is not the peer's business
  return std::move(*signature);
}

}  // namespace hollistern::app::bridge
