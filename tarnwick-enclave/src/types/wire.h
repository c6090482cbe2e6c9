// How the daemon's protocol structs meet JSON: each struct lists its members once (name, member
// pointer, presence) and every reader and writer of the protocol is derived from that list, so a
// member's JSON name, order and presence cannot drift between reading and writing.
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

namespace hollistern::enclave::wire {

// ---- Member lists ------------------------------------------------------------------------------

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// One member of a protocol struct: its JSON name, where it lives and how its absence is settled.
template <class T, class M>
struct Member {
  std::string_view name;
  M T::*pointer;
  json::Presence presence;
};

// An optional member reads as absent when missing; every other member is required unless stated.
template <class T, class M>
constexpr Member<T, M> member(std::string_view name, M T::*pointer) {
  return {name, pointer, kIsOptional<M> ? json::Presence::Optional : json::Presence::Required};
}
template <class T, class M>
constexpr Member<T, M> member(std::string_view name, M T::*pointer, json::Presence presence) {
  return {name, pointer, presence};
}

// A protocol struct: a name (the variant tag, or the record name in errors) and its member list.
template <class T>
concept Described = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
  T::members();
};

// Declares a struct's name, its member list (each member's JSON name is its C++ name) and its
// equality. Used inside the struct, after the members:
//   struct GetNote { std::string site, username; HOLLISTERN_WIRE(GetNote, site, username) };
#define HOLLISTERN_WIRE(Name, ...)                                                                  \
  static constexpr std::string_view kName = #Name;                                                  \
  static constexpr auto members() {                                                                 \
    return std::tuple{__VA_OPT__(HOLLISTERN_WIRE_EXPAND(HOLLISTERN_WIRE_EACH(Name, __VA_ARGS__)))}; \
  }                                                                                                 \
  bool operator==(const Name&) const = default;

// A preprocessor loop over the member names (each rescan of the expansion takes one more name;
// sixteen rescans cover the longest record).
#define HOLLISTERN_WIRE_EXPAND(...) HOLLISTERN_WIRE_EXPAND3(HOLLISTERN_WIRE_EXPAND3(__VA_ARGS__))
#define HOLLISTERN_WIRE_EXPAND3(...) HOLLISTERN_WIRE_EXPAND2(HOLLISTERN_WIRE_EXPAND2(__VA_ARGS__))
#define HOLLISTERN_WIRE_EXPAND2(...) HOLLISTERN_WIRE_EXPAND1(HOLLISTERN_WIRE_EXPAND1(__VA_ARGS__))
#define HOLLISTERN_WIRE_EXPAND1(...) HOLLISTERN_WIRE_EXPAND0(HOLLISTERN_WIRE_EXPAND0(__VA_ARGS__))
#define HOLLISTERN_WIRE_EXPAND0(...) __VA_ARGS__
#define HOLLISTERN_WIRE_EACH(Name, first, ...)              \
  ::hollistern::enclave::wire::member(#first, &Name::first) \
      __VA_OPT__(, HOLLISTERN_WIRE_EACH_AGAIN HOLLISTERN_WIRE_PARENS(Name, __VA_ARGS__))
#define HOLLISTERN_WIRE_PARENS ()
#define HOLLISTERN_WIRE_EACH_AGAIN() HOLLISTERN_WIRE_EACH

// ---- Value codecs ------------------------------------------------------------------------------
// JsonCodec<T>::read(value) gives the typed value or the reader's error text; JsonCodec<T>::write
// appends the compact JSON form. Widths are part of the type: std::uint8_t reads as "u8" and so on.

template <class T>
struct JsonCodec;

template <>
struct JsonCodec<bool> {
  static Result<bool> read(const json::Value& v) { return json::read_bool(v); }
  static void write(json::Writer& w, bool b) { w.boolean(b); }
};

template <>
struct JsonCodec<std::string> {
  static Result<std::string> read(const json::Value& v) { return json::read_string(v); }
  static void write(json::Writer& w, const std::string& s) { w.string(s); }
};

template <class U, Result<U> (*Reader)(const json::Value&)>
struct UnsignedCodec {
  static Result<U> read(const json::Value& v) { return Reader(v); }
  static void write(json::Writer& w, U n) { w.unsigned_integer(n); }
};
template <>
struct JsonCodec<std::uint8_t> : UnsignedCodec<std::uint8_t, json::read_u8> {};
template <>
struct JsonCodec<std::uint16_t> : UnsignedCodec<std::uint16_t, json::read_u16> {};
template <>
struct JsonCodec<std::uint32_t> : UnsignedCodec<std::uint32_t, json::read_u32> {};
template <>
struct JsonCodec<std::uint64_t> : UnsignedCodec<std::uint64_t, json::read_u64> {};

// Byte strings travel as arrays of decimal numbers, never as text.
template <>
struct JsonCodec<std::vector<std::uint8_t>> {
  static Result<std::vector<std::uint8_t>> read(const json::Value& v) { return json::read_bytes(v); }
  static void write(json::Writer& w, const std::vector<std::uint8_t>& b) { w.bytes(b); }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static Result<std::vector<T>> read(const json::Value& v) {
    return json::read_list<T>(v, [](const json::Value& e) { return JsonCodec<T>::read(e); });
  }
  static void write(json::Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const T& e : list) JsonCodec<T>::write(w, e);
    w.end_array();
  }
};

// Absent is null in both directions.
template <class T>
struct JsonCodec<std::optional<T>> {
  static Result<std::optional<T>> read(const json::Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto r = JsonCodec<T>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static void write(json::Writer& w, const std::optional<T>& o) {
    if (o) {
      JsonCodec<T>::write(w, *o);
    } else {
      w.null();
    }
  }
};

// A JSON object keyed by text, written in key order. A key given twice keeps its later value, as a
// map does when it is filled member by member.
template <class T>
struct JsonCodec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const json::Value& v) {
    if (v.kind() != json::Kind::Object) return fail(json::invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const json::Member& m : v.as_object()) {
      auto r = JsonCodec<T>::read(m.value);
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(m.key, std::move(*r));
    }
    return out;
  }
  static void write(json::Writer& w, const std::map<std::string, T>& map) {
    w.begin_object();
    for (const auto& [key, value] : map) {
      w.key(key);
      JsonCodec<T>::write(w, value);
    }
    w.end_object();
  }
};

// A unit enumeration declares its variant names, in value order, through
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
struct JsonCodec<E> {
  static Result<E> read(const json::Value& v) {
    auto index = json::read_enum(v, wire_names(E{}));
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  }
  static void write(json::Writer& w, E e) { w.string(wire_name(e)); }
};

// ---- Described structs -------------------------------------------------------------------------

template <Described T>
constexpr std::size_t member_count() {
  return std::tuple_size_v<decltype(T::members())>;
}

// The reader's field table of T, built once from its member list.
template <Described T>
std::span<const json::Field<T>> fields_of() {
  static const auto fields = std::apply(
      [](auto... members) {
        return std::array<json::Field<T>, sizeof...(members)>{json::Field<T>{
            members.name, members.presence, [pointer = members.pointer](const json::Value& v, T& record) -> Status {
              using M = std::remove_cvref_t<decltype(record.*pointer)>;
              auto r = JsonCodec<M>::read(v);
              if (!r) return std::unexpected(std::move(r.error()));
              record.*pointer = std::move(*r);
              return {};
            }}...};
      },
      T::members());
  return fields;
}

// Appends `,"name":value` for every member in declared order (the writer adds the commas).
template <Described T>
void write_members(json::Writer& w, const T& record) {
  std::apply(
      [&](auto... members) {
        ((w.key(members.name),
          JsonCodec<std::remove_cvref_t<decltype(record.*(members.pointer))>>::write(w, record.*(members.pointer))),
         ...);
      },
      T::members());
}

// A record: an object of its members (or the array of them in declared order); errors name it as
// "struct {name}".
template <Described T>
struct JsonCodec<T> {
  static Result<T> read(const json::Value& v) {
    static const json::RecordNames names{
        std::string("struct ") + std::string(T::kName),
        json::with_elements(std::string("struct ") + std::string(T::kName), member_count<T>())};
    return json::read_record<T>(v, fields_of<T>(), names);
  }
  static void write(json::Writer& w, const T& record) {
    w.begin_object();
    write_members(w, record);
    w.end_object();
  }
};

// ---- Whole texts -------------------------------------------------------------------------------

template <class T>
std::string to_json(const T& value) {
  json::Writer w;
  JsonCodec<T>::write(w, value);
  return w.take();
}

template <class T>
Result<T> from_json(const json::Value& value) {
  return JsonCodec<T>::read(value);
}

// One JSON value that is the whole text (blanks around it allowed).
template <class T>
Result<T> from_json_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return JsonCodec<T>::read(*parsed);
}

// ---- Tagged messages ---------------------------------------------------------------------------
// A std::variant of described structs is an internally tagged enumeration: {"type": name, ...}.

template <class V>
struct VariantTable;

template <Described... Ts>
struct VariantTable<std::variant<Ts...>> {
  using Content = std::variant<json::Object, json::Array>;
  using Reader = Result<std::variant<Ts...>> (*)(const Content&, std::string_view enum_name);

  static constexpr std::array<std::string_view, sizeof...(Ts)> names{Ts::kName...};

  template <std::size_t I>
  static Result<std::variant<Ts...>> read_alternative(const Content& content, std::string_view enum_name) {
    using T = std::variant_alternative_t<I, std::variant<Ts...>>;
    if constexpr (member_count<T>() == 0) {
      if (auto r = json::read_unit_variant(content); !r) return std::unexpected(std::move(r.error()));
      return std::variant<Ts...>(std::in_place_index<I>);
    } else {
      const std::string prefix = std::string("struct variant ") + std::string(enum_name) + "::" + std::string(T::kName);
      auto r = json::read_variant<T>(content, fields_of<T>(), prefix);
      if (!r) return std::unexpected(std::move(r.error()));
      return std::variant<Ts...>(std::in_place_index<I>, std::move(*r));
    }
  }

  static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, sizeof...(Ts)>{&read_alternative<I>...};
  }(std::index_sequence_for<Ts...>{});
};

template <class V>
std::string_view tag_name(const V& message) {
  return VariantTable<V>::names[message.index()];
}

// Reads one tagged message that is the whole text. `enum_name` names the enumeration in errors
// ("internally tagged enum {enum_name}", "struct variant {enum_name}::{tag}").
template <class V>
Result<V> read_tagged_text(std::string_view text, std::string_view enum_name, bool allow_array_form) {
  const std::string expected = std::string("internally tagged enum ") + std::string(enum_name);
  const json::TagRules rules{VariantTable<V>::names, expected, allow_array_form};
  auto tagged = json::read_tagged(text, rules);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return VariantTable<V>::readers[tagged->variant](tagged->content, enum_name);
}

// The compact object: "type" first, then the variant's members in declared order.
template <class V>
void write_tagged(json::Writer& w, const V& message) {
  std::visit(
      [&](const auto& alternative) {
        w.begin_object();
        w.key("type").string(std::remove_cvref_t<decltype(alternative)>::kName);
        write_members(w, alternative);
        w.end_object();
      },
      message);
}

}  // namespace hollistern::enclave::wire
