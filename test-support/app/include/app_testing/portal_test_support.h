// Helpers of the portal-sync tests: the local portal under the name portal.hollistern.test, its root
// trusted through SSL_CERT_FILE, and the test settings that point the application at it.
#pragma once

#include <memory>
#include <string>

#include "app_testing/cert_factory.h"
#include "app_testing/local_portal.h"
#include "app_testing/push_test_support.h"
#include "sync_client/portal.h"
#include "test_settings.h"

namespace hollistern::app::testing {

using hollistern::testing::kPortalHost;
using hollistern::testing::LocalPortal;
using hollistern::testing::PortalOverride;

// The test settings that make `base` (a portal.hollistern.test address) the portal, reached on
// 127.0.0.1 at `port`.
inline test_settings::TestSettings portal_settings(const std::string& base, std::uint16_t port) {
  test_settings::TestSettings settings;
  settings.portal_base = base;
  settings.connect_to.emplace(std::string(kPortalHost) + ":" + std::to_string(port),
                              test_settings::LoopbackTarget{"127.0.0.1", port});
  return settings;
}

// A running local portal that the configured portal of this process is, until destruction.
class PortalUnderTest {
 public:
  explicit PortalUnderTest(hollistern::testing::LeafOptions leaf = {.dns_names = {kPortalHost}, .ip_addresses = {}})
      : chain_(hollistern::testing::make_chain(leaf)),
        trusted_{&chain_.root},
        portal_(std::make_unique<LocalPortal>(
            hollistern::testing::TlsListenerOptions{chain_.chain_pem(), chain_.leaf.key_pem, 0})) {
    test_settings::install(portal_settings(portal_->base(), portal_->port()));
  }
  ~PortalUnderTest() { test_settings::install(std::nullopt); }
  PortalUnderTest(const PortalUnderTest&) = delete;
  PortalUnderTest& operator=(const PortalUnderTest&) = delete;

  LocalPortal& operator*() { return *portal_; }
  LocalPortal* operator->() { return portal_.get(); }
  // The configured portal, with quicker time-outs when a test asks for them.
  sync_client::Portal portal(sync_client::HttpsLimits limits = {}) const {
    sync_client::Portal portal = sync_client::configured_portal();
    portal.limits = limits;
    return portal;
  }

 private:
  hollistern::testing::TestChain chain_;
  TrustedRoots trusted_;
  std::unique_ptr<LocalPortal> portal_;
};

}  // namespace hollistern::app::testing
