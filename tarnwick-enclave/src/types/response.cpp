// Writing of reply lines from the reply table; no reply is written by code of its own.
#include "types/response.h"

namespace hollistern::enclave {

namespace {

// 16 replies without members and 35 with; a variant added or lost shows up here first.
constexpr std::size_t kResponseCount = 51;
static_assert(std::variant_size_v<EnclaveResponse> == kResponseCount);

}  // namespace

SecretString serialize_response(const EnclaveResponse& reply) {
  json::Writer w;
  json::write_tagged(w, reply);
  return w.take();
}

std::string_view response_name(const EnclaveResponse& reply) { return json::tag_name(reply); }

}  // namespace hollistern::enclave
