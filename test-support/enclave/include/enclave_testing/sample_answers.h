// One set of set-up answers and a pepper for the daemon's tests and benchmarks, so every test
// derives from the same well-formed configuration unless it needs another on purpose.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "types/records.h"

namespace hollistern::enclave::testing {

inline constexpr std::string_view kSamplePepper = "mossy granite ladder violet tundra seven";
// The PIN made from the sample pages 42 and 317.
inline constexpr std::string_view kSamplePin = "042317";

inline PassphraseData sample_answers(std::string isbn = "978-0-306-40615-7") {
  PassphraseData data;
  data.isbn = std::move(isbn);
  data.page1 = 42;
  data.page2 = 317;
  data.template1 = "{username}-{site}";
  data.template2 = "{site}/{username}";
  data.default_username = "alice";
  data.password_length = 18;
  return data;
}

}  // namespace hollistern::enclave::testing
