// The reset to initialization: the daemon forgets the stored answers, the application removes the
// site records, the push registration, the PIN and both markers, and the device signing key is
// replaced by a random one. The installation, the settings, the launch flags, the bridge token and
// every other key-store entry (the daemon connection's secret among them) stay.
#pragma once

#include <array>
#include <string_view>

#include "core/app_context.h"
#include "hollistern/error.h"

namespace hollistern::app::setup {

// The application's own key-store entries of service "hollistern" that a reset deletes, in order.
inline constexpr std::array<std::string_view, 5> kResetEntries = {"passphrase_config", "site_metadata",
                                                                  "username_registry", "push_config", "passkeys"};
// Three wrong identity answers in a run allow the reset that the identity check then asks for.
inline constexpr unsigned kWrongAnswersBeforeReset = 3;

// Whether a reset may run now: the application is unlocked, or this run's allowance holds.
bool reset_allowed(const AppContext& app);

// The caller has checked reset_allowed. First the key store must answer (else its error, nothing changed); then the
// daemon clears its set-up under the enclave client's lock (its failure is the answer, nothing else changed). Every
// later step runs to the end: the five entries, the signing key (a new random one is generated and stored), the PIN
// entries, the set-up marker and the vault marker; the first failure other than a missing entry is the answer. Also
// ends an identity check that a launch flag asked for. Blocks on the key store and the daemon.
Status reset_to_initialization(const AppContext& app);

}  // namespace hollistern::app::setup
