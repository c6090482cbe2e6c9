// One set of set-up answers and a pepper for the application's tests, so every test works with the
// same well-formed configuration (one the daemon accepts) unless it needs another on purpose.
#pragma once

#include "enclave_client/records.h"

namespace hollistern::app::testing {

// A pepper of enough words for the daemon's unlock.
inline constexpr char kPepper[] = "correct horse battery staple river stone";

// The pages make the PIN 012345; no author names.
inline PassphraseData set_up_answers() {
  PassphraseData data;
  data.isbn = "978-0-14-044913-6";
  data.page1 = 12;
  data.page2 = 345;
  data.template1 = "{username} reads {site}";
  data.template2 = "{site} knows {username}";
  data.default_username = "alice";
  return data;
}

}  // namespace hollistern::app::testing
