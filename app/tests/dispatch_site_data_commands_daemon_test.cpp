// The site metadata and SSO commands against the real daemon: a stored record replaces the rules and
// usernames but keeps the site's TOTP configurations and password counters, keys travel unchanged,
// and an association reads as null until it is set and after it is cleared.
#include <gtest/gtest.h>

#include "app_testing/dispatch_daemon_support.h"
#include "app_testing/dispatch_test_support.h"
#include "dispatch/site_data_commands.h"

namespace hollistern::app::dispatch {
namespace {

using testing::CommandHarness;
using testing::outcome;
using testing::set_up_daemon;

class SiteDataWithTheDaemon : public ::testing::Test {
 protected:
  // Opens the application's session directly, with no PIN or pepper sent, so each test starts with
  // the application unlocked.
  SiteDataWithTheDaemon() : harness(set_up_daemon(/*unlocked_once=*/false)) { harness.session().unlock(); }

  // Reaches the daemon through the application's own client for the steps and checks that the site
  // data commands do not offer, such as counters and TOTP configurations. The operation's result
  // is passed back as it is.
  template <class Operation>
  auto on_client(Operation&& operation) {
    return vault::with_enclave_client(*harness.app, std::forward<Operation>(operation));
  }

  // GoogleTest builds a new fixture for each test, so no test sees the harness of another.
  CommandHarness harness;
};

TEST_F(SiteDataWithTheDaemon, StoringMetadataKeepsTheSitesTotpConfigurationsAndCounters) {
  // Rotating twice makes the counter read 2 further down. A store that wrote a whole new record
  // would lose that count.
  ASSERT_TRUE(on_client([](EnclaveClient& c) { return rotate_password_counter(c, "example.com", "alice"); }));
  ASSERT_TRUE(on_client([](EnclaveClient& c) { return rotate_password_counter(c, "example.com", "alice"); }));
  ASSERT_TRUE(on_client([](EnclaveClient& c) {
    command::AddTotpConfig config;
    config.site = "example.com";
    config.username = "alice";
    config.secret = "JBFHX9CSUMMI2IFV";
    return add_totp_config(c, std::move(config));
  }));

  EXPECT_EQ(outcome(harness.invoke(
                "set_site_metadata",
                R"({"site":"example.com","metadata":{"flags":0,"length_override":null,"allowed_symbols":"",)"
                R"("username_ids":[1],"usernames":["alice"],"totp_configs":{"x":1}}})")),
            "ok null");
  // Absent and empty stay apart: the null length_override is left out, while the empty
  // allowed_symbols comes back as "". The totp_configs member sent along is not returned, and the
  // check below finds the real configuration still in place.
  EXPECT_EQ(outcome(harness.invoke("get_site_metadata", R"({"site":"example.com"})")),
            R"(ok {"flags":0,"allowed_symbols":"","username_ids":[1],"usernames":["alice"]})");
  // The metadata answer shows neither counters nor TOTP configurations, so both are asked for
  // through the client.
  auto counter = on_client([](EnclaveClient& c) { return get_password_counter(c, "example.com", "alice"); });
  EXPECT_EQ(counter, Result<std::uint32_t>(2u));
  auto has_totp = on_client([](EnclaveClient& c) { return has_totp_config(c, "example.com", "alice"); });
  EXPECT_EQ(has_totp, Result<bool>(true));

  // A second store replaces the rules and still keeps both.
  EXPECT_EQ(
      outcome(harness.invoke("set_site_metadata", R"({"site":"example.com","metadata":{"flags":0,"length_override":24,)"
                                                  R"("username_ids":[],"usernames":[]}})")),
      "ok null");
  // The second store left out allowed_symbols, and the old value is gone: the rules are replaced
  // as a whole, not merged member by member.
  EXPECT_EQ(outcome(harness.invoke("get_site_metadata", R"({"site":"example.com"})")),
            R"(ok {"flags":0,"length_override":24,"username_ids":[],"usernames":[]})");
  counter = on_client([](EnclaveClient& c) { return get_password_counter(c, "example.com", "alice"); });
  EXPECT_EQ(counter, Result<std::uint32_t>(2u));

  EXPECT_EQ(outcome(harness.invoke("delete_site_metadata", R"({"site":"example.com"})")), "ok null");
  // A site without a record is an error here, unlike an SSO association, where nothing stored
  // reads as null.
  const auto gone = outcome(harness.invoke("get_site_metadata", R"({"site":"example.com"})"));
  // The daemon's text names the failure already: the page reads it once.
  EXPECT_EQ(gone, "error: Failed to get metadata: No metadata found for site: example.com");
}

TEST_F(SiteDataWithTheDaemon, KeysTravelUnchanged) {
  EXPECT_EQ(outcome(harness.invoke("set_site_metadata", R"({"site":"Example.COM#1","metadata":{"flags":3,)"
                                                        R"("username_ids":[1],"usernames":["bob"]}})")),
            "ok null");
  EXPECT_EQ(outcome(harness.invoke("get_site_metadata", R"({"site":"Example.COM#1"})")),
            R"(ok {"flags":3,"username_ids":[1],"usernames":["bob"]})");
  // The same key in lower case finds nothing, and the error repeats it exactly as sent, with the
  // "#1" still on it. Folding case on either side would make this lookup succeed.
  const auto other = outcome(harness.invoke("get_site_metadata", R"({"site":"example.com#1"})"));
  EXPECT_TRUE(other.ends_with("No metadata found for site: example.com#1")) << other;
}

TEST_F(SiteDataWithTheDaemon, AnAssociationIsNullUntilSetAndAfterCleared) {
  const char* origin = R"({"origin":"Shop.example:8443"})";
  EXPECT_EQ(outcome(harness.invoke("get_sso_association", origin)), "ok null");
  EXPECT_EQ(
      outcome(harness.invoke("set_sso_association", R"({"origin":"Shop.example:8443","provider":"accounts.example"})")),
      "ok null");
  EXPECT_EQ(outcome(harness.invoke("get_sso_association", origin)), R"(ok "accounts.example")");
  // Origins are matched letter for letter too: "shop.example:8443" does not find what was stored
  // under "Shop.example:8443".
  EXPECT_EQ(outcome(harness.invoke("get_sso_association", R"({"origin":"shop.example:8443"})")), "ok null");
  EXPECT_EQ(outcome(harness.invoke("clear_sso_association", origin)), "ok null");
  EXPECT_EQ(outcome(harness.invoke("get_sso_association", origin)), "ok null");
}

}  // namespace
}  // namespace hollistern::app::dispatch
