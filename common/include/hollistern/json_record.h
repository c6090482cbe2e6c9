// Typed reading of JSON records and tagged messages from the generic tree of json.h, with one set of
// rules and error texts for every protocol reader: members in any order, unknown members skipped, a
// repeated member refused, missing members settled in declaration order, and the array form in which
// a record's members are given by position. Error texts follow one fixed family of forms
// ("missing field `x`", "invalid type: integer `5`, expected a string", ...) that peers compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/json.h"

namespace hollistern::json {

// ---- Error texts -------------------------------------------------------------------------------

std::string missing_field(std::string_view name);  // missing field `name`
std::string duplicate_field(std::string_view name);  // duplicate field `name`
// invalid type: {found}, expected {expected}; of kind FoundNull when what was found is null.
Error invalid_type(const Value& found, std::string_view expected, std::string_view null_word = kNullWord);
std::string invalid_value(std::string_view found, std::string_view expected);  // invalid value: {}, expected {}
std::string invalid_length(std::size_t length, std::string_view expected);  // invalid length {}, expected {}
// unknown variant `name`, expected one of `A`, `B`   (or "expected nothing" for an empty list)
std::string unknown_variant(std::string_view name, std::span<const std::string_view> accepted);
// "1 element in sequence" / "{n} elements in sequence"
std::string elements_in_sequence(std::size_t n);
// "{prefix} with 1 element" / "{prefix} with {n} elements"
std::string with_elements(std::string_view prefix, std::size_t n);

// The value readers name a null they find "null"; a reader whose peers say `null_word` instead
// rewords the error it passes on. Only an invalid-type error of kind FoundNull names what was found
// as null, and the readers pass it on as invalid_type made it.
Error reword_null(Error error, std::string_view null_word);

// ---- Value readers -----------------------------------------------------------------------------
// Each takes one value of the tree and gives the typed value or the error text.

Result<bool> read_bool(const Value& v);
Result<std::string> read_string(const Value& v);
Result<SecretString> read_secret_string(const Value& v);
// null gives nothing; a string gives the text.
Result<std::optional<std::string>> read_optional_string(const Value& v);

// A JSON integer (unsigned or signed kind) within [0, max]; fractions never count as integers.
// `expected` names the type in errors ("u8", "u16", "u32", "u64", "usize").
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected);
Result<std::uint8_t> read_u8(const Value& v);
Result<std::uint16_t> read_u16(const Value& v);
Result<std::uint32_t> read_u32(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);
Result<std::uint64_t> read_usize(const Value& v);  // a count

// An array of integers 0..255.
Result<std::vector<std::uint8_t>> read_bytes(const Value& v);
Result<SecretBytes> read_secret_bytes(const Value& v);
// An array whose elements are read in order by `element`; the first failure ends the reading.
template <class T>
Result<std::vector<T>> read_list(const Value& v, const std::function<Result<T>(const Value&)>& element);
Result<std::vector<std::string>> read_string_list(const Value& v);
// An array of [u8, text] pairs.
Result<std::vector<std::pair<std::uint8_t, std::string>>> read_id_name_pairs(const Value& v);

// The index of `name` in `names` (exact, case-sensitive), or the unknown-variant error listing them.
Result<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> names);

// A unit enumeration: its name as a string, or an object with that name as its single member whose
// value is null or an empty object. Gives the index of the name in `names`.
Result<std::size_t> read_enum(const Value& v, std::span<const std::string_view> names);

// ---- Records -----------------------------------------------------------------------------------

// How a member that is not given is settled.
enum class Presence {
  Required,  // missing in either form: an error
  Optional,  // missing from an object: absent; in the array form its element must still be there
  Default,  // missing from an object or past the end of an array: keeps the record's initial value
  // Read as Optional; a writer leaves the member out, key and all, when it has no value (where
  // Optional writes null).
  OmitWhenAbsent,
  // Read as Default; written as OmitWhenAbsent.
  DefaultOmitWhenAbsent,
};

// Whether a missing element at the end of the array form keeps the record's initial value.
constexpr bool keeps_initial_value(Presence p) {
  return p == Presence::Default || p == Presence::DefaultOmitWhenAbsent;
}
// Whether a writer leaves the member out while it has no value.
constexpr bool left_out_when_absent(Presence p) {
  return p == Presence::OmitWhenAbsent || p == Presence::DefaultOmitWhenAbsent;
}

template <class T>
struct Field {
  std::string_view name;
  Presence presence;
  // Reads the member's value into the record.
  std::function<Status(const Value&, T&)> read;
};

// The names a record uses in its errors.
struct RecordNames {
  std::string expected;  // for a value of the wrong kind, e.g. "struct SiteMetadata"
  std::string expected_array;  // for an array that ends early, e.g. "struct SiteMetadata with 5 elements"
};

// The index of the field named `name` (exact, case-sensitive), or nothing for a member that is none
// of the record's and is skipped.
template <class T>
std::optional<std::size_t> field_index(std::span<const Field<T>> fields, std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  return std::nullopt;
}

// Reads the members of an object into `record`, by the rules above.
template <class T>
Status read_object_members(const Object& members, std::span<const Field<T>> fields, T& record);
// Reads the elements of an array form into `record`; `expected_array` names the record when the
// array ends before a member that must be there.
template <class T>
Status read_array_members(const Array& elements, std::span<const Field<T>> fields, std::string_view expected_array,
                          T& record);
// A record given as an object or as an array of its members; any other value is a type error.
template <class T>
Result<T> read_record(const Value& v, std::span<const Field<T>> fields, const RecordNames& names, T initial = T{});

// ---- Tagged messages ---------------------------------------------------------------------------

// A message is an object with its variant name in "type" (anywhere among the members), or an array
// whose first element is the variant name. What remains is handed to the variant's own reader.
struct Tagged {
  std::size_t variant = 0;  // index into the accepted names
  std::variant<Object, Array> content;
};

struct TagRules {
  std::span<const std::string_view> names;  // accepted variant names, in the order errors list them
  std::string_view enum_expected;  // e.g. "internally tagged enum EnclaveResponse"
  bool allow_array_form = true;
  std::string_view tag_member = "type";  // the member that holds the tag
  std::string_view null_word = kNullWord;  // how errors name a null that was found
  std::size_t max_depth = kMaxDepth;  // nesting levels read, the message counting as one
};

// Parses `text` as one JSON value followed only by blanks and finds its tag. The tag is judged as
// soon as it has been read: a tag of the wrong kind or an unknown one, and a second tag member, end
// the reading there, before any later syntax error. Errors of this stage end with the position
// (" at line {} column {}"): at the tag for a bad tag (at the opening bracket of one that is an array
// or object), just after the key of a second tag member, and just after the closing bracket when no
// tag was found; for a message that is neither object nor (where allowed) array, just after that
// value, or at the opening bracket of an array.
Result<Tagged> read_tagged(std::string_view text, const TagRules& rules);

// Reads a variant's content by its fields; `variant_prefix` names it for a short array, e.g.
// "struct variant EnclaveResponse::TotpCode".
template <class T>
Result<T> read_variant(const std::variant<Object, Array>& content, std::span<const Field<T>> fields,
                       std::string_view variant_prefix, T initial = T{});
// A variant without members: extra object members are ignored, extra array elements refused.
Status read_unit_variant(const std::variant<Object, Array>& content);

// ---- Template definitions ----------------------------------------------------------------------

template <class T>
Result<std::vector<T>> read_list(const Value& v, const std::function<Result<T>(const Value&)>& element) {
  if (v.kind() != Kind::Array) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const Value& e : v.as_array()) {
    auto r = element(e);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

template <class T>
Status read_object_members(const Object& members, std::span<const Field<T>> fields, T& record) {
  std::vector<bool> seen(fields.size(), false);
  for (const Member& m : members) {
    const std::optional<std::size_t> found = field_index(fields, m.key);
    if (!found) continue;  // not ours: skipped whatever it holds
    const std::size_t i = *found;
    if (seen[i]) return fail(duplicate_field(fields[i].name));
    seen[i] = true;
    if (auto r = fields[i].read(m.value, record); !r) return r;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::Required) return fail(missing_field(fields[i].name));
  }
  return {};
}

template <class T>
Status read_array_members(const Array& elements, std::span<const Field<T>> fields, std::string_view expected_array,
                          T& record) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= elements.size()) {
      if (keeps_initial_value(fields[i].presence)) continue;
      return fail(invalid_length(i, expected_array));
    }
    if (auto r = fields[i].read(elements[i], record); !r) return r;
  }
  if (elements.size() > fields.size()) {
    return fail(invalid_length(elements.size(), elements_in_sequence(fields.size())));
  }
  return {};
}

template <class T>
Result<T> read_record(const Value& v, std::span<const Field<T>> fields, const RecordNames& names, T initial) {
  T record = std::move(initial);
  Status r;
  if (v.kind() == Kind::Object) {
    r = read_object_members(v.as_object(), fields, record);
  } else if (v.kind() == Kind::Array) {
    r = read_array_members(v.as_array(), fields, names.expected_array, record);
  } else {
    return fail(invalid_type(v, names.expected));
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return record;
}

template <class T>
Result<T> read_variant(const std::variant<Object, Array>& content, std::span<const Field<T>> fields,
                       std::string_view variant_prefix, T initial) {
  T record = std::move(initial);
  Status r;
  if (const Object* members = std::get_if<Object>(&content)) {
    r = read_object_members(*members, fields, record);
  } else {
    r = read_array_members(std::get<Array>(content), fields, with_elements(variant_prefix, fields.size()), record);
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return record;
}

}  // namespace hollistern::json
