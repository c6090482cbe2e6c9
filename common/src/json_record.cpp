// Typed record and tagged-message reading over the generic JSON tree; the error texts here are the
// ones protocol peers compare, so each form is built in one place.
#include "hollistern/json_record.h"

#include <fmt/format.h>

namespace hollistern::json {

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found.describe(), expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> accepted) {
  if (accepted.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  std::string list;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", accepted[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", name, list);
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

std::string with_elements(std::string_view prefix, std::size_t n) {
  return n == 1 ? fmt::format("{} with 1 element", prefix) : fmt::format("{} with {} elements", prefix, n);
}

Result<bool> read_bool(const Value& v) {
  if (v.kind() != Kind::Boolean) return fail(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<std::string> read_string(const Value& v) {
  if (v.kind() != Kind::String) return fail(invalid_type(v, "a string"));
  return v.as_string();
}

Result<std::optional<std::string>> read_optional_string(const Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.kind() != Kind::String) return fail(invalid_type(v, "a string"));
  return std::optional<std::string>(v.as_string());
}

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  if (v.kind() == Kind::Signed) return fail(invalid_value(v.describe(), expected));
  if (v.kind() != Kind::Unsigned) return fail(invalid_type(v, expected));
  if (v.as_unsigned() > max) return fail(invalid_value(v.describe(), expected));
  return v.as_unsigned();
}

namespace {

template <class U>
Result<U> read_width(const Value& v, std::string_view expected) {
  auto r = read_unsigned(v, std::numeric_limits<U>::max(), expected);
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<U>(*r);
}

}  // namespace

Result<std::uint8_t> read_u8(const Value& v) { return read_width<std::uint8_t>(v, "u8"); }
Result<std::uint16_t> read_u16(const Value& v) { return read_width<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> read_u32(const Value& v) { return read_width<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> read_u64(const Value& v) { return read_width<std::uint64_t>(v, "u64"); }
Result<std::uint64_t> read_usize(const Value& v) { return read_width<std::uint64_t>(v, "usize"); }

Result<std::vector<std::uint8_t>> read_bytes(const Value& v) {
  if (v.kind() != Kind::Array) return fail(invalid_type(v, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.as_array().size());
  for (const Value& e : v.as_array()) {
    auto b = read_u8(e);
    if (!b) return std::unexpected(std::move(b.error()));
    out.push_back(*b);
  }
  return out;
}

Result<std::vector<std::string>> read_string_list(const Value& v) {
  return read_list<std::string>(v, read_string);
}

Result<std::vector<std::pair<std::uint8_t, std::string>>> read_id_name_pairs(const Value& v) {
  constexpr std::string_view kPair = "a tuple of size 2";
  return read_list<std::pair<std::uint8_t, std::string>>(
      v, [&](const Value& pair) -> Result<std::pair<std::uint8_t, std::string>> {
        if (pair.kind() != Kind::Array) return fail(invalid_type(pair, kPair));
        const Array& items = pair.as_array();
        if (items.empty()) return fail(invalid_length(0, kPair));
        auto id = read_u8(items[0]);
        if (!id) return std::unexpected(std::move(id.error()));
        if (items.size() < 2) return fail(invalid_length(items.size(), kPair));
        auto name = read_string(items[1]);
        if (!name) return std::unexpected(std::move(name.error()));
        if (items.size() > 2) return fail(invalid_length(items.size(), elements_in_sequence(2)));
        return std::pair{*id, std::move(*name)};
      });
}

namespace {

Result<std::size_t> lookup_name(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return fail(unknown_variant(name, names));
}

}  // namespace

Result<std::size_t> read_enum(const Value& v, std::span<const std::string_view> names) {
  if (v.kind() == Kind::String) return lookup_name(v.as_string(), names);
  if (v.kind() != Kind::Object) return fail(invalid_type(v, "string or map"));
  const Object& members = v.as_object();
  if (members.size() != 1) return fail(invalid_value("map", "map with a single key"));
  const Value& unit = members.front().value;
  bool is_unit = unit.is_null() || (unit.kind() == Kind::Object && unit.as_object().empty());
  auto index = lookup_name(members.front().key, names);
  if (!index) return index;
  if (!is_unit) return fail(invalid_type(unit, "unit"));
  return index;
}

namespace {

std::size_t skip_blanks(std::string_view text, std::size_t offset) {
  while (offset < text.size() && (text[offset] == ' ' || text[offset] == '\t' || text[offset] == '\n' ||
                                  text[offset] == '\r')) {
    ++offset;
  }
  return offset;
}

}  // namespace

Result<Tagged> read_tagged(std::string_view text, const TagRules& rules) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Value& top = *parsed;
  auto at = [&](std::string message, std::size_t offset) {
    return fail(message + position_suffix(text, offset));
  };
  // `start` is where the tag's value begins. A tag that is an array or an object is refused at its
  // opening bracket, before it is entered; any other value once it has been read whole.
  auto tag_of = [&](const Value& v, std::size_t start) -> Result<std::size_t> {
    if (v.kind() != Kind::String) {
      const bool container = v.kind() == Kind::Array || v.kind() == Kind::Object;
      return at(invalid_type(v, "variant identifier"), container ? start : v.end_offset());
    }
    auto index = lookup_name(v.as_string(), rules.names);
    if (!index) return at(index.error().message(), v.end_offset());
    return index;
  };

  if (top.kind() == Kind::Object) {
    Object rest;
    std::optional<std::size_t> tag;
    for (Member& m : top.as_object()) {
      if (m.key == "type") {
        if (tag) return at(duplicate_field("type"), m.key_end_offset);
        std::size_t start = skip_blanks(text, m.key_end_offset);
        if (start < text.size() && text[start] == ':') start = skip_blanks(text, start + 1);
        auto t = tag_of(m.value, start);
        if (!t) return std::unexpected(std::move(t.error()));
        tag = *t;
      } else {
        rest.push_back(std::move(m));
      }
    }
    if (!tag) return at(missing_field("type"), top.end_offset());
    return Tagged{*tag, std::move(rest)};
  }
  if (top.kind() == Kind::Array && rules.allow_array_form) {
    Array& elements = top.as_array();
    if (elements.empty()) return at(missing_field("type"), top.end_offset());
    auto t = tag_of(elements.front(), skip_blanks(text, skip_blanks(text, 0) + 1));
    if (!t) return std::unexpected(std::move(t.error()));
    Array rest(std::make_move_iterator(elements.begin() + 1), std::make_move_iterator(elements.end()));
    return Tagged{*t, std::move(rest)};
  }
  return at(invalid_type(top, rules.enum_expected), top.end_offset());
}

Status read_unit_variant(const std::variant<Object, Array>& content) {
  if (const Array* elements = std::get_if<Array>(&content); elements != nullptr && !elements->empty()) {
    return fail(invalid_length(elements->size(), elements_in_sequence(0)));
  }
  return {};
}

}  // namespace hollistern::json
