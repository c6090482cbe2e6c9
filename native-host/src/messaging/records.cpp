// The readers and writers of the host's records that are not derived from their member lists.
#include "messaging/records.h"

namespace hollistern::json {

Result<host::UtcTime> Codec<host::UtcTime>::read(const Value& v) {
  if (v.kind() != Kind::String) return fail(invalid_type(v, host::kTimeExpected));
  auto time = host::parse_rfc3339(v.as_string());
  if (!time) return fail(invalid_value(v.describe(), host::kTimeExpected));
  return *time;
}

}  // namespace hollistern::json

namespace hollistern::host {

Result<std::vector<PersistedSession>> read_sessions_list(std::string_view text) {
  return read_json_text<std::vector<PersistedSession>>(text);
}

std::string write_sessions_list(const std::vector<PersistedSession>& entries) {
  return std::string(json::to_json(entries).view());
}

}  // namespace hollistern::host
