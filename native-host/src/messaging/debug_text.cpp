// Debug texts of values: the dump of generic JSON values, its texts quoted as every diagnostic quotes.
#include "messaging/debug_text.h"

#include <algorithm>

#include "hollistern/text.h"

namespace hollistern::host::debug {

// Renders a JSON tree as one line, appended to the caller's string. append_json branches on the
// kind of the value and calls itself for array elements and object members, while strings and keys
// both go through append_quoted and so are escaped alike. Records reach it through append_value;
// masking happens there, by field name, so a value handed to append_json is written out in full.
void append_quoted(std::string& out, std::string_view text) { text::append_quoted(out, text, '"'); }

// Recursive on nesting; the readers' trees are at most 127 levels deep.
void append_json(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null: out += "Null"; return;
    case json::Kind::Boolean: out += value.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case json::Kind::Unsigned:
    case json::Kind::Signed:
    case json::Kind::Float: out += "Number(" + json::write(value) + ")"; return;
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
      // Sorting pointers orders the output without copying values or touching the tree.
      std::vector<const json::Member*> members;
      for (const json::Member& m : value.as_object()) members.push_back(&m);
      // Being stable, the sort keeps members with the same key in their original order, and each
      // of them is printed.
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
