// The host's reply reader: the shared tagged reader with the bridge's rules (array form allowed, 127
// levels of nesting), and the debug text with passwords and codes masked.
#include "messaging/ipc_response.h"

#include <array>

#include "hollistern/bridge_channel.h"
#include "hollistern/json_record.h"
#include "messaging/debug_text.h"

namespace hollistern::host {

namespace {

// Names the enumeration in errors: "internally tagged enum IpcResponse", "struct variant IpcResponse::Pong".
constexpr std::string_view kEnumName = "IpcResponse";
// The fields whose values never reach the log.
constexpr std::array<std::string_view, 2> kMaskedFields{"password", "code"};

}  // namespace

Result<IpcResponse> read_ipc_response_json(std::string_view text) {
  return json::read_tagged_text<IpcResponse>(
      text, json::TaggedReading{
                .enum_name = kEnumName, .allow_array_form = true, .max_depth = hollistern::bridge::kMessageDepth});
}

Result<std::size_t> ipc_response_type_from_str(std::string_view tag) {
  return json::variant_index(tag, json::VariantTable<IpcResponse>::names);
}

std::string fmt_ipc_response(const IpcResponse& response) { return debug::variant_text(response, kMaskedFields); }

}  // namespace hollistern::host
