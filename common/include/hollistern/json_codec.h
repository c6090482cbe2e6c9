// Typed JSON for protocol structs, shared by every program that speaks the daemon's protocol: each
// struct lists its members once (JSON name, member pointer, presence) and its reader and writer are
// derived from that list, so a member's name, order and presence cannot drift between the two.
// Reading follows the rules and error texts of json_record.h; writing is compact, in list order.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/json.h"
#include "hollistern/json_record.h"

namespace hollistern::json {

// ---- Value codecs ------------------------------------------------------------------------------
// Codec<T>::read(value) gives the typed value or the reader's error text; Codec<T>::write appends
// the compact JSON form. Widths are part of the type: std::uint8_t reads as "u8" and so on. A program
// specializes Codec for a record whose JSON shape is not its member list.

template <class T>
struct Codec;

template <>
struct Codec<bool> {
  static Result<bool> read(const Value& v) { return read_bool(v); }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Value& v) { return read_string(v); }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

// A text that may hold a secret: read from the tree and written without passing an ordinary string.
template <>
struct Codec<SecretString> {
  static Result<SecretString> read(const Value& v) { return read_secret_string(v); }
  static void write(Writer& w, const SecretString& s) { w.string(s); }
};

template <class U, Result<U> (*Reader)(const Value&)>
struct UnsignedCodec {
  static Result<U> read(const Value& v) { return Reader(v); }
  static void write(Writer& w, U n) { w.unsigned_integer(n); }
};
template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t, read_u8> {};
template <>
struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t, read_u16> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, read_u32> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, read_u64> {};

// Byte strings travel as arrays of decimal numbers, never as text or a list of u8 records.
template <>
struct Codec<std::vector<std::uint8_t>> {
  static Result<std::vector<std::uint8_t>> read(const Value& v) { return read_bytes(v); }
  static void write(Writer& w, const std::vector<std::uint8_t>& b) { w.bytes(b); }
};
template <>
struct Codec<SecretBytes> {
  static Result<SecretBytes> read(const Value& v) { return read_secret_bytes(v); }
  static void write(Writer& w, const SecretBytes& b) { w.bytes(b); }
};

// A count (a number of things, a length): unsigned 64-bit, named "usize" in errors.
struct Count {
  std::uint64_t value = 0;
  bool operator==(const Count&) const = default;
};
template <>
struct Codec<Count> {
  static Result<Count> read(const Value& v) {
    auto n = read_usize(v);
    if (!n) return std::unexpected(std::move(n.error()));
    return Count{*n};
  }
  static void write(Writer& w, Count n) { w.unsigned_integer(n.value); }
};

// Any JSON value, kept as it came.
template <>
struct Codec<Value> {
  static Result<Value> read(const Value& v) { return v; }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v) {
    return read_list<T>(v, [](const Value& e) { return Codec<T>::read(e); });
  }
  static void write(Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const T& e : list) Codec<T>::write(w, e);
    w.end_array();
  }
};

// Absent is null in both directions; otherwise the value's own reader names the expected kind.
template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto r = Codec<T>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static void write(Writer& w, const std::optional<T>& o) {
    if (o) {
      Codec<T>::write(w, *o);
    } else {
      w.null();
    }
  }
};

// A JSON object keyed by text, written in key order. A key given twice keeps its later value, as a
// map does when it is filled member by member.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Value& v) {
    if (v.kind() != Kind::Object) return fail(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const Member& m : v.as_object()) {
      auto r = Codec<T>::read(m.value);
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(m.key, std::move(*r));
    }
    return out;
  }
  static void write(Writer& w, const std::map<std::string, T>& map) {
    w.begin_object();
    for (const auto& [key, value] : map) {
      w.key(key);
      Codec<T>::write(w, value);
    }
    w.end_object();
  }
};

// A unit enumeration declares its variant names, in value order, beside its type through
//   constexpr std::span<const std::string_view> wire_names(E);
// It is written as the name and read as the name or the one-member object form.
template <class E>
concept WireEnum = std::is_enum_v<E> && requires(E e) {
  { wire_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <WireEnum E>
constexpr std::string_view wire_name(E e) {
  return wire_names(E{})[static_cast<std::size_t>(e)];
}

template <WireEnum E>
struct Codec<E> {
  static Result<E> read(const Value& v) {
    auto index = read_enum(v, wire_names(E{}));
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  }
  static void write(Writer& w, E e) { w.string(wire_name(e)); }
};

// ---- Member lists ------------------------------------------------------------------------------

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// One member of a protocol struct: its JSON name, where it lives, how its absence is settled, its
// reader and its writer (its type's codec unless the member's JSON form is its own).
template <class T, class M>
struct MemberBinding {
  std::string_view name;
  M T::*pointer;
  Presence presence;
  Result<M> (*read)(const Value&);
  void (*write)(Writer&, const M&) = nullptr;  // nullptr: the type's codec
};

// An optional member reads as absent when missing; every other member is required unless stated.
template <class T, class M>
constexpr MemberBinding<T, M> member(std::string_view name, M T::*pointer) {
  return {name, pointer, kIsOptional<M> ? Presence::Optional : Presence::Required, &Codec<M>::read};
}
template <class T, class M>
constexpr MemberBinding<T, M> member(std::string_view name, M T::*pointer, Presence presence) {
  return {name, pointer, presence, &Codec<M>::read};
}
// A member read by a reader of its own (a writer still writes it by its type's codec).
template <class T, class M>
constexpr MemberBinding<T, M> member(std::string_view name, M T::*pointer, Presence presence,
                                     Result<M> (*read)(const Value&)) {
  return {name, pointer, presence, read};
}
// A member written by a writer of its own (read by its type's codec).
template <class T, class M>
constexpr MemberBinding<T, M> member(std::string_view name, M T::*pointer, Presence presence,
                                     void (*write)(Writer&, const std::type_identity_t<M>&)) {
  return {name, pointer, presence, &Codec<M>::read, write};
}

// A protocol struct: a name (the variant tag, or the record name in errors) and its member list. A
// variant whose tag differs from its name (snake_case tags, CamelCase names in errors) also declares
//   static constexpr std::string_view kTag = "password_request";
template <class T>
concept Described = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
  T::members();
};

// The text that names T's variant in the tag member.
template <Described T>
constexpr std::string_view wire_tag() {
  if constexpr (requires { T::kTag; }) {
    return T::kTag;
  } else {
    return T::kName;
  }
}

// Declares a struct's name, its member list and its equality. Used inside the struct, after the
// members; each member is its C++ name, which is also its JSON name, settled by its type (required,
// or optional for a std::optional), or a form in parentheses that states its presence and, where
// its JSON form is its own, its writer (or its reader):
//   struct Request {
//     std::string site;
//     std::optional<std::string> url;
//     std::vector<json::Value> passkeys;
//     HOLLISTERN_JSON(Request, site, (url, OmitWhenAbsent), (passkeys, Required, &write_passkeys))
//   };
#define HOLLISTERN_JSON(Name, ...)                                                                  \
  static constexpr std::string_view kName = #Name;                                                  \
  static constexpr auto members() {                                                                 \
    return std::tuple{__VA_OPT__(HOLLISTERN_JSON_EXPAND(HOLLISTERN_JSON_EACH(Name, __VA_ARGS__)))}; \
  }                                                                                                 \
  bool operator==(const Name&) const = default;

// The same for a variant whose tag differs from its name:
//   struct GetNote { std::string site; HOLLISTERN_JSON_TAGGED(GetNote, "get_note", site) };
#define HOLLISTERN_JSON_TAGGED(Name, tag, ...)  \
  static constexpr std::string_view kTag = tag; \
  HOLLISTERN_JSON(Name __VA_OPT__(, ) __VA_ARGS__)

// A preprocessor loop over the members (each rescan of the expansion takes one more member;
// sixteen rescans cover the longest record).
#define HOLLISTERN_JSON_EXPAND(...) HOLLISTERN_JSON_EXPAND3(HOLLISTERN_JSON_EXPAND3(__VA_ARGS__))
#define HOLLISTERN_JSON_EXPAND3(...) HOLLISTERN_JSON_EXPAND2(HOLLISTERN_JSON_EXPAND2(__VA_ARGS__))
#define HOLLISTERN_JSON_EXPAND2(...) HOLLISTERN_JSON_EXPAND1(HOLLISTERN_JSON_EXPAND1(__VA_ARGS__))
#define HOLLISTERN_JSON_EXPAND1(...) HOLLISTERN_JSON_EXPAND0(HOLLISTERN_JSON_EXPAND0(__VA_ARGS__))
#define HOLLISTERN_JSON_EXPAND0(...) __VA_ARGS__
#define HOLLISTERN_JSON_EACH(Name, first, ...) \
  HOLLISTERN_JSON_MEMBER(Name, first)          \
  __VA_OPT__(, HOLLISTERN_JSON_EACH_AGAIN HOLLISTERN_JSON_PARENS(Name, __VA_ARGS__))
#define HOLLISTERN_JSON_PARENS ()
#define HOLLISTERN_JSON_EACH_AGAIN() HOLLISTERN_JSON_EACH

// One member: a bare name, or a parenthesised form (name, presence[, writer or reader]).
#define HOLLISTERN_JSON_MEMBER(Name, m) \
  HOLLISTERN_JSON_CAT(HOLLISTERN_JSON_MEMBER_, HOLLISTERN_JSON_IS_FORM(m))(Name, m)
#define HOLLISTERN_JSON_MEMBER_0(Name, m) ::hollistern::json::member(#m, &Name::m)
#define HOLLISTERN_JSON_MEMBER_1(Name, form) HOLLISTERN_JSON_FORM(Name, HOLLISTERN_JSON_UNWRAP form)
#define HOLLISTERN_JSON_UNWRAP(...) __VA_ARGS__
#define HOLLISTERN_JSON_FORM(Name, ...) HOLLISTERN_JSON_FORM_(Name, __VA_ARGS__)
#define HOLLISTERN_JSON_FORM_(Name, m, presence, ...) \
  ::hollistern::json::member(#m, &Name::m, ::hollistern::json::Presence::presence __VA_OPT__(, __VA_ARGS__))
// 1 for a parenthesised form, 0 for a bare name.
#define HOLLISTERN_JSON_IS_FORM(x) HOLLISTERN_JSON_SECOND_(HOLLISTERN_JSON_PROBE x, 0, )
#define HOLLISTERN_JSON_PROBE(...) ~, 1
#define HOLLISTERN_JSON_SECOND_(...) HOLLISTERN_JSON_SECOND(__VA_ARGS__)
#define HOLLISTERN_JSON_SECOND(a, b, ...) b
#define HOLLISTERN_JSON_CAT(a, b) HOLLISTERN_JSON_CAT_(a, b)
#define HOLLISTERN_JSON_CAT_(a, b) a##b

// ---- Described structs -------------------------------------------------------------------------

template <Described T>
constexpr std::size_t member_count() {
  return std::tuple_size_v<decltype(T::members())>;
}

// The reader's field table of T, built once from its member list and then shared, read-only, by
// every thread.
template <Described T>
std::span<const Field<T>> fields_of() {
  static const auto fields = std::apply(
      [](auto... bindings) {
        return std::array<Field<T>, sizeof...(bindings)>{
            Field<T>{bindings.name, bindings.presence, [binding = bindings](const Value& v, T& record) -> Status {
                       auto r = binding.read(v);
                       if (!r) return std::unexpected(std::move(r.error()));
                       record.*(binding.pointer) = std::move(*r);
                       return {};
                     }}...};
      },
      T::members());
  return fields;
}

// Appends `"name":value` for every member in list order into an object the caller has opened (the
// writer adds the commas). A member that is left out when absent and has no value is not written.
template <Described T>
void write_members(Writer& w, const T& record) {
  auto write_one = [&](const auto& binding) {
    const auto& value = record.*(binding.pointer);
    if constexpr (kIsOptional<std::remove_cvref_t<decltype(value)>>) {
      if (left_out_when_absent(binding.presence) && !value) return;
    }
    w.key(binding.name);
    if (binding.write != nullptr) {
      binding.write(w, value);
    } else {
      Codec<std::remove_cvref_t<decltype(value)>>::write(w, value);
    }
  };
  std::apply([&](const auto&... bindings) { (write_one(bindings), ...); }, T::members());
}

// A record given as an object of its members or the array of them in list order; errors name it as
// "struct {kName}".
template <Described T>
Result<T> read_described(const Value& v) {
  static const RecordNames names{std::string("struct ") + std::string(T::kName),
                                 with_elements(std::string("struct ") + std::string(T::kName), member_count<T>())};
  return read_record<T>(v, fields_of<T>(), names);
}

// Compact object of every member in list order, absent optionals as null.
template <Described T>
void write_described(Writer& w, const T& record) {
  w.begin_object();
  write_members(w, record);
  w.end_object();
}

template <Described T>
struct Codec<T> {
  static Result<T> read(const Value& v) { return read_described<T>(v); }
  static void write(Writer& w, const T& record) { write_described(w, record); }
};

// ---- Whole texts -------------------------------------------------------------------------------

// In secret memory, as every JSON text: the record may hold secrets.
template <class T>
SecretString to_json(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  return w.take();
}

template <class T>
Result<T> from_json(const Value& value) {
  return Codec<T>::read(value);
}

// One JSON value that is the whole text (blanks around it allowed).
template <class T>
Result<T> from_json_text(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return Codec<T>::read(*parsed);
}

// ---- Tagged messages ---------------------------------------------------------------------------
// A std::variant of described structs is an internally tagged enumeration: {"type": kName, ...}, or
// where the reader allows it [kName, members...].

template <class V>
struct VariantTable;

template <Described... Ts>
struct VariantTable<std::variant<Ts...>> {
  using Content = std::variant<Object, Array>;
  using Reader = Result<std::variant<Ts...>> (*)(const Content&, std::string_view enum_name);

  // The variant tags in alternative order (and in the order the "unknown variant" error lists them).
  static constexpr std::array<std::string_view, sizeof...(Ts)> names{wire_tag<Ts>()...};
  // The variants' own names, as errors and debug texts show them.
  static constexpr std::array<std::string_view, sizeof...(Ts)> variant_names{Ts::kName...};

  template <std::size_t I>
  static Result<std::variant<Ts...>> read_alternative(const Content& content, std::string_view enum_name) {
    using T = std::variant_alternative_t<I, std::variant<Ts...>>;
    if constexpr (member_count<T>() == 0) {
      if (auto r = read_unit_variant(content); !r) return std::unexpected(std::move(r.error()));
      return std::variant<Ts...>(std::in_place_index<I>);
    } else {
      const std::string prefix = std::string("struct variant ") + std::string(enum_name) + "::" + std::string(T::kName);
      auto r = read_variant<T>(content, fields_of<T>(), prefix);
      if (!r) return std::unexpected(std::move(r.error()));
      return std::variant<Ts...>(std::in_place_index<I>, std::move(*r));
    }
  }

  static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, sizeof...(Ts)>{&read_alternative<I>...};
  }
  (std::index_sequence_for<Ts...>{});
};

template <class V>
std::string_view tag_name(const V& message) {
  return VariantTable<V>::names[message.index()];
}

// The variant's own name (its kName), where the tag is snake_case.
template <class V>
std::string_view variant_name(const V& message) {
  return VariantTable<V>::variant_names[message.index()];
}

// How a reader of tagged messages reads: see TagRules for the tag stage. `enum_name` names the
// enumeration in errors ("internally tagged enum {enum_name}", "struct variant {enum_name}::{name}").
struct TaggedReading {
  std::string_view enum_name;
  bool allow_array_form = true;
  std::string_view tag_member = "type";
  std::string_view null_word = kNullWord;
  std::size_t max_depth = kMaxDepth;
};

// Reads one tagged message that is the whole text. Errors of the tag stage end with the position;
// those of the member stage carry none.
template <class V>
Result<V> read_tagged_text(std::string_view text, const TaggedReading& reading) {
  const std::string expected = std::string("internally tagged enum ") + std::string(reading.enum_name);
  const TagRules rules{VariantTable<V>::names, expected,          reading.allow_array_form,
                       reading.tag_member,     reading.null_word, reading.max_depth};
  auto tagged = read_tagged(text, rules);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  auto message = VariantTable<V>::readers[tagged->variant](tagged->content, reading.enum_name);
  if (!message) return std::unexpected(reword_null(std::move(message.error()), reading.null_word));
  return message;
}

template <class V>
Result<V> read_tagged_text(std::string_view text, std::string_view enum_name, bool allow_array_form) {
  return read_tagged_text<V>(text, TaggedReading{.enum_name = enum_name, .allow_array_form = allow_array_form});
}

// The compact object: "type" first, then the variant's members in list order.
template <class V>
void write_tagged(Writer& w, const V& message) {
  std::visit(
      [&](const auto& alternative) {
        w.begin_object();
        w.key("type").string(wire_tag<std::remove_cvref_t<decltype(alternative)>>());
        write_members(w, alternative);
        w.end_object();
      },
      message);
}

}  // namespace hollistern::json
