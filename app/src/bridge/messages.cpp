// The bridge's request reader and reply writer: the tagged reader and writer of the shared JSON layer,
// with the bridge's rules (no array form, 127 levels of nesting).
#include "bridge/messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "hollistern/bridge_channel.h"

namespace hollistern::app::bridge {

namespace {

// Names the enumeration in errors: "internally tagged enum IpcMessage".
constexpr std::string_view kEnumName = "IpcMessage";
// No peer writes a request as an array, so that form is refused like any other non-object.
constexpr bool kAllowArrayForm = false;

constexpr std::array<std::string_view, 4> kSiteFields{"site", "url", "provider_etld", "origin_etld"};
constexpr std::array<std::string_view, 2> kUsernameFields{"username", "user_name"};

std::size_t text_size(const std::string& text) { return text.size(); }
std::size_t text_size(const std::optional<std::string>& text) { return text ? text->size() : 0; }

template <class M>
constexpr bool kIsText = std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>;

template <class Request>
Status check_fields(const Request& request) {
  Status status;
  auto check_one = [&](const auto& binding) {
    using Member = std::remove_cvref_t<decltype(request.*(binding.pointer))>;
    if constexpr (kIsText<Member>) {
      const std::size_t limit = field_limit(binding.name);
      if (status && text_size(request.*(binding.pointer)) > limit) {
        status = fail(fmt::format(kFieldTooLong, binding.name, limit));
      }
    }
  };
  std::apply([&](const auto&... bindings) { (check_one(bindings), ...); }, Request::members());
  return status;
}

}  // namespace

std::size_t field_limit(std::string_view name) {
  if (std::ranges::find(kSiteFields, name) != kSiteFields.end()) return kMaxSiteFieldBytes;
  if (std::ranges::find(kUsernameFields, name) != kUsernameFields.end()) return kMaxUsernameFieldBytes;
  return kMaxShortFieldBytes;
}

Status check_field_limits(const IpcMessage& message) {
  return std::visit([](const auto& request) { return check_fields(request); }, message);
}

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
