// What the host's tests share: a wall clock that moves only when told, a host state over the real key
// store for in-process arms, and the key store's entries of a test's own user.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "handler/handler.h"
#include "hollistern/crypto/random.h"
#include "keyring_storage/keyring_storage.h"
#include "messaging/utc_time.h"
#include "session/manager.h"
#include "session/persistence.h"
#include "sync_tracker/sync_tracker.h"

namespace hollistern::host::testing {

// 2023-11-14T22:13:20Z.
inline constexpr std::int64_t kStartSeconds = 1'700'000'000;

class FakeWallClock final : public WallClock {
 public:
  explicit FakeWallClock(UtcTime start = UtcTime(std::chrono::seconds(kStartSeconds))) : now_(start) {}
  UtcTime now() const override { return now_; }
  void advance(std::chrono::nanoseconds by) { now_ += by; }
  void set(UtcTime to) { now_ = to; }

 private:
  UtcTime now_;
};

// A host state as start-up builds it, on the real key store, a fresh tracker, and a session store
// whose file is `sessions_file`.
struct TestHost {
  explicit TestHost(std::string user, std::filesystem::path sessions_file = "/nonexistent/hollistern_sessions.json",
                    KeyStore& store = platform_key_store())
      : state{store, std::move(user), sync_tracker_new(clock), SessionManager(std::move(sessions_file), clock, random),
              clock} {}

  Response handle(Request request) { return handle_request(std::move(request), state); }

  // Declared before the state, which keeps references to them.
  FakeWallClock clock;
  crypto::KernelRandom random;
  HostState state;
};

// A sessions file of the test's own under $TMPDIR, named after `test`.
inline std::filesystem::path test_sessions_file(std::string_view test) {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / std::string(test) / kSessionsFileName;
}

// Whether the key store holds an entry of the service "Hollistern" under `account`.
inline bool entry_exists(std::string_view account) {
  auto read = platform_key_store().read(account);
  return read && read->has_value();
}

}  // namespace hollistern::host::testing
