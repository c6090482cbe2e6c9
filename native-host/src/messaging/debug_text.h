// The one-line debug texts the host writes into its diagnostic log for the values it reads: a record
// as its name and "{ field: value, ... }", texts quoted with escapes, optionals as None or Some(..),
// lists in brackets, JSON values as Null, Bool(..), Number(..), String(..), Array [..] and Object {..}.
// Fields that carry a secret show a fixed mark in place of their value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "hollistern/json.h"
#include "hollistern/json_codec.h"

namespace hollistern::host::debug {

// Stands in the debug text for the value of a field that carries a secret.
inline constexpr std::string_view kMask = "<redacted>";

// A text in double quotes; quotation marks, backslashes and control characters escaped with a
// backslash ("\n", "\t", "\r", "\0", "\u{1b}").
void append_quoted(std::string& out, std::string_view text);
// Null, Bool(true), Number(5), String("x"), Array [..], Object {"k": ..} with keys in ascending order.
void append_json(std::string& out, const json::Value& value);

inline void append_value(std::string& out, const std::string& text) { append_quoted(out, text); }
inline void append_value(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void append_value(std::string& out, std::uint8_t n) { out += std::to_string(n); }
inline void append_value(std::string& out, std::uint16_t n) { out += std::to_string(n); }
inline void append_value(std::string& out, std::uint32_t n) { out += std::to_string(n); }
inline void append_value(std::string& out, std::uint64_t n) { out += std::to_string(n); }
inline void append_value(std::string& out, const json::Value& value) { append_json(out, value); }

template <class T>
void append_value(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    append_value(out, list[i]);
  }
  out += ']';
}

template <class T>
void append_value(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_value(out, *value);
  out += ')';
}

// `Name { a: 1, b: "x" }`, or `Name` for a record without fields; the fields named in `masked` show
// kMask.
template <json::Described T>
std::string record_text(const T& record, std::span<const std::string_view> masked) {
  std::string out(T::kName);
  if constexpr (json::member_count<T>() > 0) {
    out += " { ";
    bool first = true;
    auto field = [&](const auto& binding) {
      if (!first) out += ", ";
      first = false;
      out += binding.name;
      out += ": ";
      bool is_masked = false;
      for (std::string_view name : masked) is_masked = is_masked || name == binding.name;
      if (is_masked) {
        out += kMask;
      } else {
        append_value(out, record.*(binding.pointer));
      }
    };
    std::apply([&](const auto&... bindings) { (field(bindings), ...); }, T::members());
    out += " }";
  }
  return out;
}

// The record text of whichever variant `message` holds.
template <class V>
std::string variant_text(const V& message, std::span<const std::string_view> masked) {
  return std::visit([&](const auto& record) { return record_text(record, masked); }, message);
}

}  // namespace hollistern::host::debug
