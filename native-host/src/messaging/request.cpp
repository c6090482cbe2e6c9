// Reading requests, and the two renderings of them that reach the log: the request's one-line form
// and the received text. Neither ever shows the value of a secret field.
#include "messaging/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "messaging/debug_text.h"
#include "messaging/host_json.h"

namespace hollistern::host {
namespace {

constexpr std::string_view kEnumName = "Request";

bool is_secret_field(std::string_view name) {
  return std::find(kSecretFields.begin(), kSecretFields.end(), name) != kSecretFields.end();
}

// The field names of every action, in variant order, for finding secrets in the array form.
template <class T>
std::vector<std::string_view> field_names() {
  return std::apply([](auto... bindings) { return std::vector<std::string_view>{bindings.name...}; }, T::members());
}
template <std::size_t... I>
std::array<std::vector<std::string_view>, 34> all_field_names(std::index_sequence<I...>) {
  return {field_names<std::variant_alternative_t<I, Request>>()...};
}
const std::array<std::vector<std::string_view>, 34>& action_fields() {
  static const auto fields = all_field_names(std::make_index_sequence<34>{});
  return fields;
}

std::optional<std::size_t> action_index(std::string_view name) {
  const auto found = std::find(kActionNames.begin(), kActionNames.end(), name);
  if (found == kActionNames.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kActionNames.begin());
}

// ---- Rendering of a received text ---------------------------------------------------------------

void render_json(std::string& out, const json::Value& value);

void render_member_value(std::string& out, std::string_view key, const json::Value& value) {
  if (is_secret_field(key)) {
    out += debug::kMask;
  } else {
    render_json(out, value);
  }
}

void render_json(std::string& out, const json::Value& value) {
  if (value.kind() == json::Kind::Object) {
    out += '{';
    bool first = true;
    for (const json::Member& m : value.as_object()) {
      if (!first) out += ',';
      first = false;
      json::append_string(out, m.key);
      out += ':';
      render_member_value(out, m.key, m.value);
    }
    out += '}';
  } else if (value.kind() == json::Kind::Array) {
    out += '[';
    bool first = true;
    for (const json::Value& e : value.as_array()) {
      if (!first) out += ',';
      first = false;
      render_json(out, e);
    }
    out += ']';
  } else {
    out += json::write(value);
  }
}

// The array form: the action, then its fields by position.
void render_array_request(std::string& out, const json::Array& elements) {
  const json::Value& action = elements.front();
  std::optional<std::size_t> index;
  if (action.kind() == json::Kind::String) index = action_index(action.as_string());
  out += '[';
  render_json(out, action);
  for (std::size_t i = 1; i < elements.size(); ++i) {
    out += ',';
    if (!index) {
      out += debug::kMask;  // without a known action no position is known not to be a secret
      continue;
    }
    const auto& names = action_fields()[*index];
    render_member_value(out, i - 1 < names.size() ? names[i - 1] : std::string_view(), elements[i]);
  }
  out += ']';
}

// How the reader describes each secret value of `value` in its errors ("string \"1234\"",
// "integer `1234`"): members named as secrets at any depth and, in the array form, the values at
// an action's secret positions, or at every position when the action is not known.
void collect_secret_descriptions(const json::Value& value, std::vector<std::string>& out) {
  if (value.kind() == json::Kind::Object) {
    for (const json::Member& m : value.as_object()) {
      if (is_secret_field(m.key)) out.push_back(m.value.describe(kNullWord));
      collect_secret_descriptions(m.value, out);
    }
  } else if (value.kind() == json::Kind::Array) {
    for (const json::Value& e : value.as_array()) collect_secret_descriptions(e, out);
  }
}

void collect_array_form_secrets(const json::Array& elements, std::vector<std::string>& out) {
  std::optional<std::size_t> index;
  if (elements.front().kind() == json::Kind::String) index = action_index(elements.front().as_string());
  for (std::size_t i = 1; i < elements.size(); ++i) {
    const bool secret =
        !index || (i - 1 < action_fields()[*index].size() && is_secret_field(action_fields()[*index][i - 1]));
    if (secret) out.push_back(elements[i].describe(kNullWord));
  }
}

}  // namespace

Result<Request> read_request_json(std::string_view body) {
  return json::read_tagged_text<Request>(body, json::TaggedReading{.enum_name = kEnumName,
                                                                   .allow_array_form = true,
                                                                   .tag_member = "action",
                                                                   .null_word = kNullWord,
                                                                   .max_depth = kMaxNesting});
}

std::string fmt_request(const Request& request) { return debug::variant_text(request, kSecretFields); }

std::string masked_read_error(std::string_view body, std::string message) {
  auto parsed = parse_json(body);
  if (!parsed) return message;
  std::vector<std::string> secrets;
  collect_secret_descriptions(*parsed, secrets);
  if (parsed->kind() == json::Kind::Array && !parsed->as_array().empty()) {
    collect_array_form_secrets(parsed->as_array(), secrets);
  }
  // Longest first, so that a description holding another is masked whole.
  std::ranges::sort(secrets, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at + debug::kMask.size())) {
      message.replace(at, secret.size(), debug::kMask);
    }
  }
  return message;
}

std::string render_received_json(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return fmt::format("({} bytes, not JSON)", body.size());
  std::string out;
  if (parsed->kind() == json::Kind::Array && !parsed->as_array().empty()) {
    render_array_request(out, parsed->as_array());
  } else {
    render_json(out, *parsed);
  }
  return out;
}

}  // namespace hollistern::host
