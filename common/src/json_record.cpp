// Typed record and tagged-message reading over the generic JSON tree; the error texts here are the
// ones protocol peers compare, so each form is built in one place.
#include "hollistern/json_record.h"

#include <fmt/format.h>

namespace hollistern::json {

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

namespace {
// Both invalid_type and reword_null format with this string, so the offset that reword_null
// measures stays right only while the two share it.
constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";
}  // namespace

// A null is marked FoundNull as well as worded, which lets reword_null recognise it later without
// parsing the message.
Error invalid_type(const Value& found, std::string_view expected, std::string_view null_word) {
  return Error(fmt::format(kInvalidType, found.describe(null_word), expected),
               found.is_null() ? ErrorKind::FoundNull : ErrorKind::Other);
}

// Expects a FoundNull message built with kNullWord, because the cut is measured for that word.
// "invalid type: " is 14 characters, so the kept tail starts at 14 plus the length of kNullWord,
// and anything appended after the expected text survives too. Other errors come back unchanged.
Error reword_null(Error error, std::string_view null_word) {
  if (null_word == kNullWord || !error.is(ErrorKind::FoundNull)) return error;
  // The text is invalid_type's for a null: what follows the word for null stays as it is.
  static const std::size_t kNullWordEnd = fmt::format(kInvalidType, kNullWord, "").find(", expected");
  return Error(fmt::format("invalid type: {}{}", null_word, error.message().substr(kNullWordEnd)),
               ErrorKind::FoundNull);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

// Names are listed in the caller's order: `x` against a and b gives "unknown variant `x`, expected
// one of `a`, `b`". A single accepted name still reads "expected one of".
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
  return std::string(v.as_string().view());
}

// Hands on the SecretString itself, where read_string copies the characters out into a plain
// std::string.
Result<SecretString> read_secret_string(const Value& v) {
  if (v.kind() != Kind::String) return fail(invalid_type(v, "a string"));
  return v.as_string();
}

// Null becomes an empty optional, while an empty string stays a present value.
Result<std::optional<std::string>> read_optional_string(const Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.kind() != Kind::String) return fail(invalid_type(v, "a string"));
  return std::optional<std::string>(v.as_string().view());
}

// The bound max is inclusive. A Signed number is refused whatever it holds, and as a wrong value,
// not a wrong type, so that test must come before the general kind test.
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  if (v.kind() == Kind::Signed) return fail(invalid_value(v.describe(), expected));
  if (v.kind() != Kind::Unsigned) return fail(invalid_type(v, expected));
  if (v.as_unsigned() > max) return fail(invalid_value(v.describe(), expected));
  return v.as_unsigned();
}

namespace {

template <class U>
Result<U> read_width(const Value& v, std::string_view expected) {
  // Using the target type's own maximum as the bound makes the cast below lossless: for u8, 255
  // passes and 256 is refused.
  auto r = read_unsigned(v, std::numeric_limits<U>::max(), expected);
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<U>(*r);
}

}  // namespace

Result<std::uint8_t> read_u8(const Value& v) { return read_width<std::uint8_t>(v, "u8"); }
Result<std::uint16_t> read_u16(const Value& v) { return read_width<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> read_u32(const Value& v) { return read_width<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> read_u64(const Value& v) { return read_width<std::uint64_t>(v, "u64"); }
// Reads the full 64-bit range whatever the platform's size_t; only the expected word differs from
// read_u64.
Result<std::uint64_t> read_usize(const Value& v) { return read_width<std::uint64_t>(v, "usize"); }

namespace {

template <class ByteString>
Result<ByteString> read_byte_string(const Value& v) {
  if (v.kind() != Kind::Array) return fail(invalid_type(v, "a sequence"));
  // An array that offers packed bytes is copied as one range, skipping the per-element checks
  // below.
  if (const SecretBytes* packed = v.packed_bytes()) return ByteString(packed->begin(), packed->end());
  ByteString out;
  // Sizing up front keeps push_back from reallocating while the bytes are gathered.
  out.reserve(v.as_array().size());
  for (const Value& e : v.as_array()) {
    auto b = read_u8(e);
    if (!b) return std::unexpected(std::move(b.error()));
    out.push_back(*b);
  }
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> read_bytes(const Value& v) { return read_byte_string<std::vector<std::uint8_t>>(v); }
Result<SecretBytes> read_secret_bytes(const Value& v) { return read_byte_string<SecretBytes>(v); }

Result<std::vector<std::string>> read_string_list(const Value& v) { return read_list<std::string>(v, read_string); }

// Elements are judged in order before surplus length, and this decides which error is reported:
// [300] fails on the id, [1] gives "invalid length 1, expected a tuple of size 2", and [1, "a", 2]
// gives "invalid length 3, expected 2 elements in sequence".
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

// The match is exact, and the returned index is the position in names, so callers depend on the
// order of that list.
Result<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return fail(unknown_variant(name, names));
}

// Accepts a bare name, or an object with one member whose key is the name and whose value is null
// or {}.
Result<std::size_t> read_enum(const Value& v, std::span<const std::string_view> names) {
  if (v.kind() == Kind::String) return variant_index(v.as_string(), names);
  if (v.kind() != Kind::Object) return fail(invalid_type(v, "string or map"));
  const Object& members = v.as_object();
  if (members.size() != 1) return fail(invalid_value("map", "map with a single key"));
  const Value& unit = members.front().value;
  bool is_unit = unit.is_null() || (unit.kind() == Kind::Object && unit.as_object().empty());
  // The name is looked up before the payload is judged, so an unknown name with a bad payload is
  // reported as an unknown variant.
  auto index = variant_index(members.front().key, names);
  if (!index) return index;
  if (!is_unit) return fail(invalid_type(unit, "unit"));
  return index;
}

namespace {

// Judges the tag while the text is read (see read_tagged): the outermost value's kind when it starts,
// each key of the outermost object, the tag member's value, and the first element of an array form.
class TagWatcher final : public OutermostWatcher {
 public:
  // Keeps a view of the text and a reference to the rules, so both must outlive the watcher.
  TagWatcher(std::string_view text, const TagRules& rules) : text_(text), rules_(rules) {}

  Status root(const Value& v) override {
    in_array_ = v.kind() == Kind::Array;
    if (v.kind() == Kind::Object || (in_array_ && rules_.allow_array_form)) return {};
    // An array is refused as soon as it opens (the position is its bracket), a scalar once read.
    return at(invalid_type(v, rules_.enum_expected, rules_.null_word).message(), v.end_offset() + (in_array_ ? 1 : 0));
  }

  Status key(std::string_view key, std::size_t end) override {
    tag_next_ = key == rules_.tag_member;
    // The flag tag_ is set once the first tag value is accepted, so {"t":"a","t":"b"} fails at the
    // second key, before its value is judged. Repeats of other keys are not checked here.
    if (tag_next_ && tag_) return at(duplicate_field(rules_.tag_member), end);
    return {};
  }

  // Called for an array's first element only, and for every member value of an object.
  Status value(const Value& v) override {
    // In an object, values of members other than the tag pass unjudged; in an array, the one value
    // reported is the tag itself.
    if (!in_array_ && !tag_next_) return {};
    tag_next_ = false;
    if (v.kind() != Kind::String) {
      return at(invalid_type(v, "variant identifier", rules_.null_word).message(), v.end_offset());
    }
    auto index = variant_index(v.as_string(), rules_.names);
    if (!index) return at(index.error().message(), v.end_offset());
    tag_ = *index;
    return {};
  }

  const std::optional<std::size_t>& tag() const { return tag_; }

  // Only the message text is carried over, not the kind of the original error, so the null word
  // has to be right before this call.
  std::unexpected<Error> at(const std::string& message, std::size_t offset) const {
    return fail(message + position_suffix(text_, offset));
  }

 private:
  std::string_view text_;
  const TagRules& rules_;
  // Index into rules_.names; stays empty until a tag has been accepted.
  std::optional<std::size_t> tag_;
  // Set by key() and consumed by value(), linking a tag key to the value that follows it.
  bool tag_next_ = false;
  bool in_array_ = false;
};

}  // namespace

Result<Tagged> read_tagged(std::string_view text, const TagRules& rules) {
  TagWatcher watcher(text, rules);
  auto parsed = parse(text, ParseOptions{.max_depth = rules.max_depth, .watcher = &watcher});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Value& top = *parsed;
  // Reached without a tag by an object lacking the member or by an allowed but empty array; the
  // position given is the end of the outermost value.
  if (!watcher.tag()) return watcher.at(missing_field(rules.tag_member), top.end_offset());

  if (top.kind() == Kind::Object) {
    Object rest;
    // Members are moved out of the parsed tree in their original order, leaving out the tag.
    for (Member& m : top.as_object()) {
      if (m.key != rules.tag_member) rest.push_back(std::move(m));
    }
    return Tagged{*watcher.tag(), std::move(rest)};
  }
  Array& elements = top.as_array();
  // The tag check above guarantees a first element, so begin() + 1 is valid: ["a", 1, 2] leaves 1
  // and 2.
  Array rest(std::make_move_iterator(elements.begin() + 1), std::make_move_iterator(elements.end()));
  return Tagged{*watcher.tag(), std::move(rest)};
}

// Leftover array elements are refused, so one extra gives "invalid length 1, expected 0 elements
// in sequence", whereas leftover object members are accepted.
Status read_unit_variant(const std::variant<Object, Array>& content) {
  if (const Array* elements = std::get_if<Array>(&content); elements != nullptr && !elements->empty()) {
    return fail(invalid_length(elements->size(), elements_in_sequence(0)));
  }
  return {};
}

}  // namespace hollistern::json
