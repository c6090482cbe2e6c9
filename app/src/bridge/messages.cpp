// The bridge's request reader and reply writer: the tagged reader and writer of the shared JSON layer,
// with the bridge's rules (no array form, 127 levels of nesting).
#include "bridge/messages.h"

#include "hollistern/bridge_channel.h"

namespace hollistern::app::bridge {

namespace {

// Names the enumeration in errors: "internally tagged enum IpcMessage".
constexpr std::string_view kEnumName = "IpcMessage";
// No peer writes a request as an array, so that form is refused like any other non-object.
constexpr bool kAllowArrayForm = false;

}  // namespace

Result<IpcMessage> parse_ipc_message(std::string_view text) {
  return json::read_tagged_text<IpcMessage>(text, json::TaggedReading{.enum_name = kEnumName,
                                                                      .allow_array_form = kAllowArrayForm,
                                                                      .max_depth = hollistern::bridge::kMessageDepth});
}

void ipc_response::write_passkey_objects(json::Writer& w, const std::vector<json::Value>& passkeys) {
  w.begin_array();
  for (const json::Value& passkey : passkeys) w.sorted_value(passkey);
  w.end_array();
}

SecretString write_ipc_response(const IpcResponse& response) {
  json::Writer w;
  json::write_tagged(w, response);
  return w.text();
}

}  // namespace hollistern::app::bridge
