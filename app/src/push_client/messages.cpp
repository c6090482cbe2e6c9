// The push protocol's texts on the common JSON layer, which keeps repeated members and number kinds
// so that the readers can refuse what a looser reader would let through.
#include "push_client/messages.h"

#include <utility>

#include "hollistern/json.h"
#include "hollistern/json_record.h"

namespace hollistern::app::push_client {
namespace {

constexpr std::string_view kServerMessageName = "ServerMessage";
// Nothing writes the positional array form of a message or record, so nothing reads it.
constexpr bool kAllowArrayForm = false;

}  // namespace

SecretString write_client_message(const ClientMessage& message) {
  json::Writer writer;
  json::write_tagged(writer, message);
  return writer.take();
}

Result<ServerMessage> parse_server_message(std::string_view text) {
  return json::read_tagged_text<ServerMessage>(text, kServerMessageName, kAllowArrayForm);
}

SecretString write_push_config(const PushConfig& config) { return json::to_json(config); }

Result<PushConfig> read_push_config(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->kind() != json::Kind::Object) return fail(json::invalid_type(*value, "struct PushConfig"));
  return json::from_json<PushConfig>(*value);
}

SecretString write_push_request(const PushRequest& request) { return json::to_json(request); }

SecretString write_push_requests(const std::vector<PushRequest>& requests) { return json::to_json(requests); }

}  // namespace hollistern::app::push_client
