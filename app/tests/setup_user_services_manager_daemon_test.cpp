// The user services installed for real under a systemd user manager (scripts/test-env
// --user-manager): the build's daemon is copied out of its "image" (the build folder that holds it),
// its unit becomes active once the daemon reports that it is ready, the application's enclave client
// attaches to its service socket, and the application unit starts the stand-in image.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_testing/enclave_daemon_support.h"
#include "app_testing/install_test_support.h"
#include "enclave_client/launch.h"
#include "enclave_client/methods.h"
#include "setup/user_services.h"

namespace hollistern::app::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hollistern::testing::run_command;
using hollistern::testing::ScopedEnv;
using hollistern::testing::TempHome;

std::string unit_state(const char* unit) {
  auto state = run_command({"systemctl", "--user", "is-active", unit});
  while (!state.out.empty() && state.out.back() == '\n') state.out.pop_back();
  return state.out;
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return predicate();
}

TEST(UserServicesUnderTheUserManager, TheDaemonServesItsSocketAndTheImageStarts) {
  const fs::path root = std::getenv("HOLLISTERN_TEST_ROOT");
  const fs::path started = root / "image-started";
  const fs::path image = root / "Hollistern image.AppImage";
  TempHome::put(image, "#!/bin/sh\necho started > \"" + started.string() + "\"\nexec sleep 300\n", 0755);
  ScopedEnv appimage("APPIMAGE", image.c_str());
  testing::empty_key_store();

  auto installed = install_systemd_services({testing::kDaemon.parent_path(), std::string(kBuiltInDaemonDigest)});
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_TRUE(eventually([] { return unit_state("tarnwick-enclave.service") == "active"; }))
      << unit_state("tarnwick-enclave.service");
  EXPECT_TRUE(eventually([&] { return fs::exists(started); })) << unit_state("hollistern.service");

  // The application's start attaches to the service's daemon instead of starting one of its own.
  EnclaveClient client = testing::client_for();
  auto attached = start_enclave(client);
  ASSERT_TRUE(attached) << attached.error().chain();
  EXPECT_EQ(client.child_pid(), std::nullopt);
  EXPECT_EQ(client.socket_path(), service_socket_path().value());
  auto configured = is_configured(client);
  ASSERT_TRUE(configured) << configured.error().chain();
  EXPECT_FALSE(*configured);

  (void)run_command({"systemctl", "--user", "stop", "hollistern.service", "tarnwick-enclave.service"});
}

}  // namespace
}  // namespace hollistern::app::setup
