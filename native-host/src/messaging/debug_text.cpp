// Debug texts of values: the escapes of quoted texts and the dump of generic JSON values.
#include "messaging/debug_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace hollistern::host::debug {

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Recursive on nesting; the readers' trees are at most 127 levels deep.
void append_json(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null:
      out += "Null";
      return;
    case json::Kind::Boolean:
      out += value.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case json::Kind::Unsigned:
    case json::Kind::Signed:
    case json::Kind::Float:
      out += "Number(" + json::write(value) + ")";
      return;
    case json::Kind::String:
      out += "String(";
      append_quoted(out, value.as_string());
      out += ')';
      return;
    case json::Kind::Array: {
      out += "Array [";
      const json::Array& elements = value.as_array();
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += ", ";
        append_json(out, elements[i]);
      }
      out += ']';
      return;
    }
    case json::Kind::Object: {
      std::vector<const json::Member*> members;
      for (const json::Member& m : value.as_object()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      out += "Object {";
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ", ";
        append_quoted(out, members[i]->key);
        out += ": ";
        append_json(out, members[i]->value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace hollistern::host::debug
