// How the host reads JSON, whatever the text: at most 127 levels of nesting (the outermost value
// counting as one), a found null named "unit value", and records refusing an array longer than
// themselves as "fewer elements in array".
#pragma once

#include <cstddef>
#include <string_view>

#include "hollistern/error.h"
#include "hollistern/json.h"
#include "hollistern/json_codec.h"
#include "hollistern/json_record.h"

namespace hollistern::host {

inline constexpr std::size_t kMaxNesting = 127;
inline constexpr std::string_view kNullWord = "unit value";

// One JSON value that is the whole of `text` (blanks around it allowed).
inline Result<json::Value> parse_json(std::string_view text) {
  return json::parse(text, json::ParseOptions{.max_depth = kMaxNesting, .watcher = nullptr});
}

// A record as the host reads it: by json_codec's rules, except that an array longer than the record
// is refused once its leading elements have been read.
template <json::Described T>
Result<T> read_host_record(const json::Value& v) {
  constexpr std::size_t kFields = json::member_count<T>();
  Result<T> record = [&]() -> Result<T> {
    if (v.kind() != json::Kind::Array || v.as_array().size() <= kFields) return json::read_described<T>(v);
    const json::Array& all = v.as_array();
    auto leading = json::read_described<T>(json::Value::array(json::Array(all.begin(), all.begin() + kFields)));
    if (!leading) return leading;
    return fail(json::invalid_length(all.size(), "fewer elements in array"));
  }();
  if (!record) return std::unexpected(json::reword_null(std::move(record.error()), kNullWord));
  return record;
}

// A value of type T read from a JSON text by the host's rules.
template <class T>
Result<T> read_json_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return json::from_json<T>(*parsed);
}

}  // namespace hollistern::host

// A host record's codec: read by the host's rule above, written field by field.
#define HOLLISTERN_HOST_RECORD_CODEC(Type)                                                             \
  template <>                                                                                          \
  struct hollistern::json::Codec<Type> {                                                               \
    static Result<Type> read(const Value& v) { return ::hollistern::host::read_host_record<Type>(v); } \
    static void write(Writer& w, const Type& record) { write_described(w, record); }                   \
  }
