// Portal sync between two devices of one user: two real daemons set up with the same answers, each
// in a test environment of its own with its own key store, and the application's commands in front
// of each, meeting only at the local portal. A received document updates a record the device
// already has (it creates none), so the user sets up the same site on both, as one would.
#include <gtest/gtest.h>

#include "app_testing/dispatch_daemon_support.h"
#include "app_testing/dispatch_test_support.h"
#include "app_testing/portal_test_support.h"
#include "app_testing/second_device.h"

namespace hollistern::app::sync_client {
namespace {

using testing::CommandHarness;
using testing::outcome;
using testing::PortalOverride;
using testing::PortalUnderTest;
using testing::SecondDevice;

constexpr char kServeTest[] = "SecondDevice.ServesCommandsOnItsStandardStreams";
constexpr char kEmail[] = "ann@example.org";
constexpr char kNote[] = R"({"key":"example.com#alice"})";
constexpr char kPasskeyRequest[] =
    R"({"site":"example.com","rpId":"example.com","userId":[1,2],"userName":"alice","userDisplayName":"",)"
    R"("challenge":[]})";

TEST(SecondDevice, ServesCommandsOnItsStandardStreams) { testing::serve_as_second_device(); }

std::string site_with_length(int length) {
  return R"({"site":"example.com","metadata":{"flags":0,"length_override":)" + std::to_string(length) +
         R"(,"username_ids":[],"usernames":[]}})";
}
std::string note_saying(const std::string& text) { return R"({"key":"example.com#alice","note":")" + text + R"("})"; }
void expect_synced(const std::string& answer) {
  ASSERT_NE(answer.find(R"("error":null)"), std::string::npos) << answer;
}

class TwoDevices : public ::testing::Test {
 protected:
  // Both devices derive the same portal passkey from the same answers and address, each with a
  // signature counter of its own, so one device's counter trails the other's at the portal: this
  // portal takes such a login, and the tests count them.
  TwoDevices() : b_(kServeTest, *portal_), a_(testing::set_up_daemon(/*unlocked_once=*/false)) {
    a_.session().unlock();
    portal_->accept_counters_that_do_not_rise();
  }

  void SetUp() override {
    ASSERT_TRUE(b_.ready()) << b_.transcript();
    ASSERT_NE(b_.node_id(), testing::node_id_of(a_.enclave())) << "two devices, not one";
  }

  std::string on_a(const std::string& command, const std::string& body = "{}") {
    return outcome(a_.invoke(command, body));
  }
  // Logs a device in with an e-mailed code, through the given way of invoking its commands.
  template <class Invoke>
  void log_in(Invoke invoke) {
    ASSERT_EQ(invoke("sync_request_otp", std::string(R"({"email":")") + kEmail + R"("})"), "ok null");
    const auto code = portal_->code_for(kEmail);
    ASSERT_TRUE(code);
    ASSERT_EQ(invoke("sync_verify_otp", std::string(R"({"email":")") + kEmail + R"(","otp":")" + *code + R"("})"),
              "ok null");
  }
  void log_in_both() {
    log_in([&](const std::string& c, const std::string& b) { return on_a(c, b); });
    log_in([&](const std::string& c, const std::string& b) { return b_.invoke(c, b); });
  }
  PortalUnderTest portal_;
  SecondDevice b_;
  CommandHarness a_;
};

// The "counter" member of a one-passkey listing, or the listing when it has none.
std::string counter_in(const std::string& listing) {
  const auto at = listing.find(R"("counter":)");
  return at == std::string::npos ? listing : listing.substr(at, listing.find(',', at) - at);
}

TEST_F(TwoDevices, ASiteRecordAPasskeyAndANoteMadeOnAAreOnBAfterOneCycleOnEach) {
  // B has the same site, passkey and note from its own set-up, and has synced them once.
  ASSERT_EQ(b_.invoke("set_site_metadata", site_with_length(16)), "ok null") << b_.transcript();
  ASSERT_EQ(b_.invoke("save_site_note", note_saying("old code")), "ok null");
  ASSERT_TRUE(b_.invoke("create_passkey", kPasskeyRequest).starts_with("ok "));
  log_in_both();
  ASSERT_NO_FATAL_FAILURE(expect_synced(b_.invoke("sync_now")));

  // Then the user works on A: a new length, a new code, a login with the passkey.
  ASSERT_EQ(on_a("set_site_metadata", site_with_length(20)), "ok null");
  ASSERT_EQ(on_a("save_site_note", note_saying("door code 12")), "ok null");
  const auto created = a_.invoke("create_passkey", kPasskeyRequest);
  ASSERT_TRUE(created) << outcome(created);
  const auto object = json::parse(created->view());
  const json::Value* id = object ? object->find("credential_id") : nullptr;
  ASSERT_NE(id, nullptr);
  const std::string credential = testing::json_text(*id);
  ASSERT_TRUE(
      on_a("sign_passkey_challenge", R"({"credentialId":)" + credential + R"(,"rpId":"example.com","challenge":[9]})")
          .starts_with("ok "));
  ASSERT_EQ(counter_in(on_a("get_passkeys_for_rp", R"({"rpId":"example.com"})")), R"("counter":1)");

  ASSERT_NO_FATAL_FAILURE(expect_synced(on_a("sync_now")));
  ASSERT_NO_FATAL_FAILURE(expect_synced(b_.invoke("sync_now")));
  EXPECT_EQ(portal_->refusals(), std::vector<std::string>{});
  EXPECT_GT(portal_->counters_not_risen(), 0u) << "one portal passkey, two counters";

  EXPECT_EQ(b_.invoke("load_site_note", kNote), R"(ok "door code 12")");
  EXPECT_NE(b_.invoke("get_site_metadata", R"({"site":"example.com"})").find(R"("length_override":20)"),
            std::string::npos);
  EXPECT_EQ(counter_in(b_.invoke("get_passkeys_for_rp", R"({"rpId":"example.com"})")), R"("counter":1)");
}

// B's change was built for a push that failed, so its clock value is older than A's next sync; B
// pushes it later, and A's next cycle still takes it because every cycle pulls from the start.
TEST_F(TwoDevices, ARecordThatBWroteBeforeAsLastSyncReachesAAtAsNextCycle) {
  ASSERT_EQ(on_a("save_site_note", note_saying("door code 12")), "ok null");
  ASSERT_EQ(b_.invoke("save_site_note", note_saying("door code 12")), "ok null");
  log_in_both();
  ASSERT_NO_FATAL_FAILURE(expect_synced(on_a("sync_now")));
  ASSERT_NO_FATAL_FAILURE(expect_synced(b_.invoke("sync_now")));

  ASSERT_EQ(b_.invoke("save_site_note", note_saying("door code 34")), "ok null");
  portal_->set_override("/sync/push", PortalOverride::reply(503, "later", 1));
  const std::string refused = b_.invoke("sync_now");
  ASSERT_NE(refused.find(R"("error":"Push failed: Sync push failed (503 Service Unavailable): later")"),
            std::string::npos)
      << refused;
  // A syncs after B wrote, with a change of its own that moves its clock past B's.
  ASSERT_EQ(on_a("save_site_note", R"({"key":"example.com#bob","note":"gate 5"})"), "ok null");
  ASSERT_NO_FATAL_FAILURE(expect_synced(on_a("sync_now")));
  EXPECT_EQ(on_a("load_site_note", kNote), R"(ok "door code 12")");

  ASSERT_NO_FATAL_FAILURE(expect_synced(b_.invoke("sync_now")));  // the late push
  ASSERT_NO_FATAL_FAILURE(expect_synced(on_a("sync_now")));
  EXPECT_EQ(on_a("load_site_note", kNote), R"(ok "door code 34")");
  EXPECT_EQ(portal_->requests_to("/sync/pull").back().target, "/api/v1/sync/pull?since=0&limit=1000");
}

}  // namespace
}  // namespace hollistern::app::sync_client
