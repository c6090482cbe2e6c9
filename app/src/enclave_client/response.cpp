// The reply reader: every reply struct lists its members in wire order; the shared tagged reader
// finds the kind by its tag and reads its members.
#include "enclave_client/response.h"

#include "hollistern/json_codec.h"

namespace hollistern::app {

namespace {

// Names the enumeration in errors: "internally tagged enum EnclaveResponse" for a reply that is
// neither object nor array, "struct variant EnclaveResponse::{tag}" for a kind's short array.
constexpr std::string_view kEnumName = "EnclaveResponse";
// The daemon's replies may also come as an array with the tag first.
constexpr bool kAllowArrayForm = true;

}  // namespace

Result<EnclaveResponse> parse_enclave_response(std::string_view line) {
  return json::read_tagged_text<EnclaveResponse>(line, kEnumName, kAllowArrayForm);
}

std::string_view response_name(const EnclaveResponse& response) { return json::tag_name(response); }

}  // namespace hollistern::app
