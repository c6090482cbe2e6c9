// The push service's build settings, checked when this file is compiled: a pin that is not 64
// lower-case hex digits fails the build.
#include "push_client/service.h"

#include <cstddef>
#include <string_view>

#ifdef HOLLISTERN_TEST_HOOKS
#include "test_settings.h"
#endif

#if !defined(HOLLISTERN_PUSH_ENDPOINT) || !defined(HOLLISTERN_PUSH_LEAF_PIN) || \
    !defined(HOLLISTERN_PUSH_INTERMEDIATE_PIN)
#error "the build passes the push service's endpoint and pins"
#endif

namespace hollistern::app::push_client {
namespace {

// Upper-case 'A' to 'F' give -1 like any other non-digit, so a pin has just one accepted spelling.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The length test comes first and demands two digits per digest byte, which is what lets pin_of
// index the text without bounds checks.
constexpr bool is_pin_text(std::string_view text) {
  if (text.size() != 2 * crypto::kSha256Size) return false;
  for (char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

// Needs text that is_pin_text accepts: a -1 from hex_value would go unnoticed into the byte. The
// high digit comes first, so "a3" becomes 10 * 16 + 3 = 163.
constexpr cert_pin::Digest pin_of(std::string_view text) {
  cert_pin::Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
  }
  return digest;
}

constexpr std::string_view kEndpoint = HOLLISTERN_PUSH_ENDPOINT;
constexpr std::string_view kLeafPin = HOLLISTERN_PUSH_LEAF_PIN;
constexpr std::string_view kIntermediatePin = HOLLISTERN_PUSH_INTERMEDIATE_PIN;
// These two checks establish pin_of's precondition before built_in_push_service can run.
static_assert(is_pin_text(kLeafPin), "HOLLISTERN_PUSH_LEAF_PIN must be 64 lower-case hex digits");
static_assert(is_pin_text(kIntermediatePin), "HOLLISTERN_PUSH_INTERMEDIATE_PIN must be 64 lower-case hex digits");
static_assert(kEndpoint.starts_with("wss://"), "HOLLISTERN_PUSH_ENDPOINT must be a wss address");

}  // namespace

PushService built_in_push_service() {
  return PushService{std::string(kEndpoint), cert_pin::Pins{pin_of(kLeafPin), pin_of(kIntermediatePin)}};
}

PushService configured_push_service() {
  PushService service = built_in_push_service();
#ifdef HOLLISTERN_TEST_HOOKS
  // Each setting is replaced on its own: a settings file that gives only the endpoint keeps both
  // built-in pins.
  if (const auto settings = test_settings::installed()) {
    if (settings->push_endpoint) service.endpoint = *settings->push_endpoint;
    if (settings->push_leaf_pin) service.pins.leaf = *settings->push_leaf_pin;
    if (settings->push_intermediate_pin) service.pins.intermediate = *settings->push_intermediate_pin;
  }
#endif
  return service;
}

}  // namespace hollistern::app::push_client
