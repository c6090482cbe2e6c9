// Reading of request lines: the tag against the command table, then the variant's own members,
// all by the shared record rules and their error texts.
#include "types/command.h"

namespace hollistern::enclave {

namespace {

// The number of requests the protocol defines; a variant added or lost shows up here first.
constexpr std::size_t kCommandCount = 55;
static_assert(std::variant_size_v<EnclaveCommand> == kCommandCount);

constexpr std::string_view kEnumName = "EnclaveCommand";
// A request is always an object; the array form that records accept is refused for whole requests.
constexpr bool kAllowArrayForm = false;

}  // namespace

Result<std::size_t> read_cmd_tag(std::string_view name) {
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    if (kCommandNames[i] == name) return i;
  }
  return fail(json::unknown_variant(name, kCommandNames));
}

Result<EnclaveCommand> read_command(std::string_view line) {
  return json::read_tagged_text<EnclaveCommand>(line, kEnumName, kAllowArrayForm);
}

std::string_view command_name(const EnclaveCommand& cmd) { return json::tag_name(cmd); }

}  // namespace hollistern::enclave
