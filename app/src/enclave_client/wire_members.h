// Member tables for the daemon protocol's messages and records: each message type is described once
// as a list of (JSON name, member pointer) entries, and the generic reader and writer below walk
// that list. Internal to the enclave client; the public headers hold plain structs only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "enclave_client/records.h"
#include "hollistern/error.h"
#include "hollistern/json.h"
#include "hollistern/json_record.h"

namespace hollistern::app::wire {

// ---- Value codecs: how one member type is read from the tree and written ------------------------

template <class T>
struct Codec;

template <>
struct Codec<bool> {
  static Result<bool> read(const json::Value& v) { return json::read_bool(v); }
  static void write(json::Writer& w, bool b) { w.boolean(b); }
};
template <>
struct Codec<std::string> {
  static Result<std::string> read(const json::Value& v) { return json::read_string(v); }
  static void write(json::Writer& w, const std::string& s) { w.string(s); }
};
template <>
struct Codec<std::uint8_t> {
  static Result<std::uint8_t> read(const json::Value& v) { return json::read_u8(v); }
  static void write(json::Writer& w, std::uint8_t n) { w.unsigned_integer(n); }
};
template <>
struct Codec<std::uint16_t> {
  static Result<std::uint16_t> read(const json::Value& v) { return json::read_u16(v); }
  static void write(json::Writer& w, std::uint16_t n) { w.unsigned_integer(n); }
};
template <>
struct Codec<std::uint32_t> {
  static Result<std::uint32_t> read(const json::Value& v) { return json::read_u32(v); }
  static void write(json::Writer& w, std::uint32_t n) { w.unsigned_integer(n); }
};
template <>
struct Codec<std::uint64_t> {
  static Result<std::uint64_t> read(const json::Value& v) { return json::read_u64(v); }
  static void write(json::Writer& w, std::uint64_t n) { w.unsigned_integer(n); }
};
// Byte strings are arrays of numbers, never a list of u8 records.
template <>
struct Codec<Bytes> {
  static Result<Bytes> read(const json::Value& v) { return json::read_bytes(v); }
  static void write(json::Writer& w, const Bytes& b) { w.bytes(b); }
};
// Any JSON value, kept as it came.
template <>
struct Codec<json::Value> {
  static Result<json::Value> read(const json::Value& v) { return v; }
  static void write(json::Writer& w, const json::Value& v) { w.value(v); }
};
// null is absent; the value's own reader names the expected kind otherwise.
template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const json::Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto r = Codec<T>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static void write(json::Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};
template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const json::Value& v) { return json::read_list<T>(v, &Codec<T>::read); }
  static void write(json::Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const T& element : list) Codec<T>::write(w, element);
    w.end_array();
  }
};

template <>
struct Codec<TotpAlgorithm> {
  static Result<TotpAlgorithm> read(const json::Value& v) { return totp_algorithm_from_json(v); }
  static void write(json::Writer& w, TotpAlgorithm a) { w.string(totp_algorithm_name(a)); }
};
template <>
struct Codec<StorageTier> {
  static Result<StorageTier> read(const json::Value& v) { return storage_tier_from_json(v); }
  static void write(json::Writer& w, StorageTier t) { w.string(storage_tier_name(t)); }
};
template <>
struct Codec<PassphraseData> {
  static Result<PassphraseData> read(const json::Value& v) { return passphrase_data_from_json(v); }
  static void write(json::Writer& w, const PassphraseData& d) { write_passphrase_data(w, d); }
};
template <>
struct Codec<SiteMetadata> {
  static Result<SiteMetadata> read(const json::Value& v) { return site_metadata_from_json(v); }
  static void write(json::Writer& w, const SiteMetadata& m) { write_site_metadata(w, m); }
};
template <>
struct Codec<TotpAccount> {
  static Result<TotpAccount> read(const json::Value& v) { return totp_account_from_json(v); }
};
template <>
struct Codec<TotpConfig> {
  static Result<TotpConfig> read(const json::Value& v) { return totp_config_from_json(v); }
};
template <>
struct Codec<PasskeyAccount> {
  static Result<PasskeyAccount> read(const json::Value& v) { return passkey_account_from_json(v); }
  static void write(json::Writer& w, const PasskeyAccount& a) { w.value(passkey_account_to_json(a)); }
};
template <>
struct Codec<SyncDocument> {
  static Result<SyncDocument> read(const json::Value& v) { return sync_document_from_json(v); }
  static void write(json::Writer& w, const SyncDocument& d) { write_sync_document(w, d); }
};
template <>
struct Codec<UsernameRegistry> {
  static Result<UsernameRegistry> read(const json::Value& v) { return username_registry_from_json(v); }
};

// ---- Member tables -----------------------------------------------------------------------------

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T, class M>
struct Member {
  using Record = T;
  using Type = M;
  std::string_view name;
  M T::*ptr;
  json::Presence presence;
  Result<M> (*read)(const json::Value&);
};

// A member read by its type's codec: required, or absent when missing or null if it is optional.
template <class T, class M>
constexpr Member<T, M> member(std::string_view name, M T::*ptr) {
  return {name, ptr, kIsOptional<M> ? json::Presence::Optional : json::Presence::Required, &Codec<M>::read};
}
// A member with a presence of its own (records whose members have defaults).
template <class T, class M>
constexpr Member<T, M> member(std::string_view name, M T::*ptr, json::Presence presence) {
  return {name, ptr, presence, &Codec<M>::read};
}
// A count: unsigned 64-bit, named "usize" in errors.
template <class T>
constexpr Member<T, std::uint64_t> count(std::string_view name, std::uint64_t T::*ptr) {
  return {name, ptr, json::Presence::Required, &json::read_usize};
}

// The reader's view of a member table.
template <class T, class... Ms>
std::array<json::Field<T>, sizeof...(Ms)> make_fields(const std::tuple<Member<T, Ms>...>& members) {
  return std::apply(
      [](const auto&... m) {
        return std::array<json::Field<T>, sizeof...(Ms)>{json::Field<T>{
            m.name, m.presence, [ptr = m.ptr, read = m.read](const json::Value& v, T& record) -> Status {
              auto value = read(v);
              if (!value) return std::unexpected(std::move(value.error()));
              record.*ptr = std::move(*value);
              return {};
            }}...};
      },
      members);
}

// Reads one record type by its member table; built once per record type and then shared, read-only,
// by every thread.
template <class T>
class RecordReader {
 public:
  // `name` is the record's name in errors: "struct {name}" and "struct {name} with {n} elements".
  template <class... Ms>
  RecordReader(std::string_view name, const std::tuple<Member<T, Ms>...>& members)
      : names_{"struct " + std::string(name), json::with_elements("struct " + std::string(name), sizeof...(Ms))} {
    auto fields = make_fields(members);
    fields_.assign(std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  }

  Result<T> read(const json::Value& v) const { return json::read_record<T>(v, fields_, names_); }

 private:
  std::vector<json::Field<T>> fields_;
  json::RecordNames names_;
};

// Writes each member as `"name":value`, in table order, into an object the caller has opened.
template <class T, class... Ms>
void write_members(json::Writer& w, const T& record, const std::tuple<Member<T, Ms>...>& members) {
  std::apply(
      [&](const auto&... m) {
        ((w.key(m.name), Codec<typename std::remove_cvref_t<decltype(m)>::Type>::write(w, record.*(m.ptr))),
         ...);
      },
      members);
}

// One entry of a message table: the variant's name on the wire and its members in wire order.
template <class T, class... Ms>
struct Kind {
  using Record = T;
  static constexpr std::size_t kMemberCount = sizeof...(Ms);
  std::string_view tag;
  std::tuple<Member<T, Ms>...> members;
};

template <class T, class... Ms>
constexpr Kind<T, Ms...> kind(std::string_view tag, Member<T, Ms>... members) {
  return {tag, {members...}};
}

// The positions of a message table's entries.
template <class Table>
using TableIndices = std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<Table>>>;

// True when the table lists exactly the alternatives of `Variant`, in its order.
template <class Variant, class Table>
constexpr bool lists_variant() {
  using T = std::remove_cvref_t<Table>;
  if constexpr (std::tuple_size_v<T> != std::variant_size_v<Variant>) {
    return false;
  } else {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (std::is_same_v<typename std::tuple_element_t<I, T>::Record, std::variant_alternative_t<I, Variant>> &&
              ...);
    }(TableIndices<T>{});
  }
}

// The tags of a message table, in table order.
template <class Table>
constexpr auto tags_of(const Table& table) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(table).tag...};
  }(TableIndices<Table>{});
}

}  // namespace hollistern::app::wire
