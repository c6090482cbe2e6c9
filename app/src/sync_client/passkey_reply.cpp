// Reading the daemon's passkey replies for the portal.
#include "sync_client/passkey_reply.h"

#include <fmt/format.h>

#include "hollistern/codec.h"
#include "hollistern/json_record.h"

namespace hollistern::app::sync_client {

Result<std::string> hex_member(const json::Value& reply, std::string_view key) {
  const json::Value* member = reply.kind() == json::Kind::Object ? reply.find(key) : nullptr;
  auto bytes = json::read_bytes(member != nullptr ? *member : json::Value::null());
  if (!bytes) return fail(fmt::format("Failed to parse {}: {}", key, bytes.error().message()));
  return codec::hex_encode(*bytes);
}

Result<HexAssertion> read_assertion(const json::Value& signing_reply) {
  auto signature = hex_member(signing_reply, "signature");
  if (!signature) return std::unexpected(std::move(signature.error()));
  auto authenticator_data = hex_member(signing_reply, "authenticator_data");
  if (!authenticator_data) return std::unexpected(std::move(authenticator_data.error()));
  return HexAssertion{std::move(*signature), std::move(*authenticator_data)};
}

}  // namespace hollistern::app::sync_client
