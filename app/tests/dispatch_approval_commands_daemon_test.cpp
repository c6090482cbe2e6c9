// The approval commands against the real daemon: an approved creation and an approved assertion are
// accepted by an independent relying party (python3-fido2), a thread that plays the browser bridge
// sees each approval at its next status read, an approval of a finished request leaves no passkey
// behind, and a credential of another relying party is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_testing/dispatch_daemon_support.h"
#include "app_testing/dispatch_test_support.h"
#include "dispatch/approval_commands.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/testing/support.h"

namespace hollistern::app::dispatch {
namespace {

using namespace std::chrono_literals;
using passkey_manager::PasskeyRequestStatus;
using testing::CommandHarness;
using testing::outcome;
using testing::set_up_daemon;

// Each test puts requests into the application's passkey queue, runs the commands through the
// harness by name with a JSON body, and reads the outcome back from the same queue. The fixture
// owns the harness with its daemon and an unlocked session, so the bodies carry no PIN. Time is
// the harness's fake clock, which moves just where a test or the watching thread advances it.
// Small helpers build the client data and the bodies and take byte members out of results. A
// helper that must return a value records its failure and gives back something empty, so the tests
// check for empty values where a comparison could otherwise pass by accident.
constexpr char kRpId[] = "example.com";
constexpr char kOrigin[] = "https://example.com";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The text is hashed for the request and later handed to the relying party as it stands, so both
// uses must share one string: a changed space or member order would give another hash. The
// challenge goes in as base64url, the form WebAuthn puts in client data.
std::string client_data(std::string_view type, const Bytes& server_challenge) {
  return "{\"type\":\"" + std::string(type) + "\",\"challenge\":\"" + codec::base64url_encode(server_challenge) +
         "\",\"origin\":\"" + kOrigin + "\",\"crossOrigin\":false}";
}

Bytes sha256_of(std::string_view text) {
  const auto digest = *crypto::sha256(bytes_of(text));
  return Bytes(digest.begin(), digest.end());
}

// A missing or unreadable member fails the test but does not stop it, since ASSERT cannot be used
// in a function that returns a value. The caller then gets empty bytes.
Bytes member_bytes(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  EXPECT_NE(value, nullptr) << key;
  if (value == nullptr) return {};
  auto bytes = json::Codec<Bytes>::read(*value);
  EXPECT_TRUE(bytes) << key;
  return bytes ? *bytes : Bytes{};
}

// Nothing is inserted before `more`, so it must bring its own comma: id r with ,"credentialId":[1]
// gives {"requestId":"r","credentialId":[1]}.
std::string request_body(const std::string& id, const std::string& more = "") {
  return R"({"requestId":")" + id + "\"" + more + "}";
}

class ApprovalsWithTheDaemon : public ::testing::Test {
 protected:
  // Without the unlock each approval here would be refused with a demand for the PIN.
  ApprovalsWithTheDaemon() : harness(set_up_daemon(/*unlocked_once=*/false)) { harness.session().unlock(); }

  passkey_manager::SharedPasskeyManager& passkeys() { return *harness.app->passkeys; }

  // A passkey made directly through the enclave client, as an earlier registration would have.
  Bytes stored_passkey(std::string_view rp_id, std::string_view username) {
    // This goes past the request queue, so no request exists for the passkey. The username's bytes
    // serve as the user handle, which is what a later assertion by this passkey returns.
    auto created = vault::with_enclave_client(*harness.app, [&](EnclaveClient& client) {
      return app::create_passkey(client, rp_id, rp_id, username, bytes_of(username), std::nullopt);
    });
    EXPECT_TRUE(created) << testing::error_of(created);
    return created ? member_bytes(*created, "credential_id") : Bytes{};
  }

  // Runs `approve` while a thread reads the request's status as the bridge does, once every 500 ms of
  // the fake clock, in lockstep with the page: the page approves after the first read. Answers the
  // read at which the thread saw the request finish, and its status then.
  std::pair<int, std::optional<PasskeyRequestStatus>> watched(const std::string& id,
                                                              const std::function<void()>& approve) {
    // The two counters are the handshake: the thread publishes its last read in reads, and the
    // page permits it to go on through released. seen_at and seen can be plain variables because
    // they are read only after join.
    std::atomic<int> reads{0}, released{0};
    int seen_at = 0;
    std::optional<PasskeyRequestStatus> seen;
    std::thread bridge([&] {
      // 600 reads at 500 ms cover 300 s, the lifetime of a request. If none of them sees the
      // request finish, the answer stays at read 0 with no status.
      for (int i = 1; i <= 600; ++i) {
        const auto status = passkeys().lock()->get_request_status(id);
        // A read that gives no status counts as still pending. The request must be pending at the
        // first read, because a return here leaves reads at 0 while the page waits for it to reach
        // 1.
        if (status && *status != PasskeyRequestStatus::Pending) {
          seen = status;
          seen_at = i;
          return;
        }
        reads.store(i);
        while (released.load() < i) std::this_thread::yield();
        // The clock moves only after the page has released this read, so no fake time passes while
        // the approval runs.
        harness.clock.advance(500ms);
      }
    });
    while (reads.load() < 1) std::this_thread::yield();
    approve();
    // The value equals the loop's bound, so no later read waits. With a smaller one, a request
    // that never finishes would leave the thread spinning and join would not return.
    released.store(600);
    bridge.join();
    return {seen_at, seen};
  }

  CommandHarness harness;
};

TEST_F(ApprovalsWithTheDaemon, AnApprovedCreationAndAssertionPassAnIndependentRelyingParty) {
  const Bytes server_challenge = bytes_of("server challenge of 32 bytes....");
  const std::string create_data = client_data("webauthn.create", server_challenge);
  const Bytes user_handle = bytes_of("user-handle-1");
  // The request takes the hash of the client data, not the text. create_data itself is kept for
  // the relying party, which needs the original.
  auto create_id = passkeys().lock()->create_passkey_request(kRpId, kRpId, "alice", "Alice", user_handle,
                                                             sha256_of(create_data), std::nullopt);
  ASSERT_TRUE(create_id);
  const auto [created_at, created_status] = watched(*create_id, [&] {
    EXPECT_EQ(outcome(harness.invoke("approve_passkey_creation", request_body(*create_id))), "ok null");
  });
  EXPECT_EQ(created_status, PasskeyRequestStatus::Approved);
  // Read 1 comes before the approval by construction, so 2 is the earliest read that can show it.
  EXPECT_EQ(created_at, 2) << "the bridge did not see the approval at its next read";
  const auto registration = passkeys().lock()->get_request_result(*create_id);
  ASSERT_TRUE(registration);
  const Bytes credential_id = member_bytes(*registration, "credential_id");
  // Stops here on an empty id, since the later comparison with signed_credential_id would also
  // hold between two empty values.
  ASSERT_FALSE(credential_id.empty());
  EXPECT_FALSE(member_bytes(*registration, "public_key").empty());

  const std::string listed = outcome(harness.invoke("list_passkeys"));
  EXPECT_TRUE(listed.starts_with("ok [{")) << listed;
  EXPECT_NE(listed.find(testing::json_text(credential_id)), std::string::npos) << listed;

  // The assertion names the new credential in the request; the page gives none.
  const std::string get_data = client_data("webauthn.get", server_challenge);
  auto sign_id = passkeys().lock()->create_authentication_request(kRpId, "alice", credential_id, sha256_of(get_data));
  ASSERT_TRUE(sign_id);
  const auto [signed_at, signed_status] = watched(*sign_id, [&] {
    // The body holds the requestId alone, so the credential can come only from the request.
    EXPECT_EQ(outcome(harness.invoke("approve_passkey_authentication", request_body(*sign_id))), "ok null");
  });
  EXPECT_EQ(signed_status, PasskeyRequestStatus::Approved);
  EXPECT_EQ(signed_at, 2);
  const auto assertion = passkeys().lock()->get_request_result(*sign_id);
  ASSERT_TRUE(assertion);
  EXPECT_EQ(member_bytes(*assertion, "signed_credential_id"), credential_id);
  // The handle was given at creation and is not passed again for the assertion, so it has to come
  // back from the stored passkey.
  EXPECT_EQ(member_bytes(*assertion, "signed_user_handle"), user_handle);

  // Binary members travel as hex, but both client data texts go in unchanged because their exact
  // bytes were hashed. The public_key member is left out: in WebAuthn the attestation object
  // carries the key.
  json::Writer w;
  w.begin_object().key("rp_id").string(kRpId).key("origin").string(kOrigin);
  w.key("challenge").string(codec::hex_encode(server_challenge));
  w.key("registration").begin_object().key("client_data_json").string(create_data);
  w.key("attestation_object").string(codec::hex_encode(member_bytes(*registration, "attestation_object")));
  w.end_object();
  w.key("assertion").begin_object().key("client_data_json").string(get_data);
  w.key("credential_id").string(codec::hex_encode(member_bytes(*assertion, "signed_credential_id")));
  w.key("authenticator_data").string(codec::hex_encode(member_bytes(*assertion, "authenticator_data")));
  w.key("signature").string(codec::hex_encode(member_bytes(*assertion, "signature")));
  w.end_object().end_object();
  const auto script = hollistern::testing::source_dir() / "tarnwick-enclave/tests/oracles/webauthn_rp.py";
  const auto verdict =
      hollistern::testing::run_command({"/usr/bin/python3", script.string()}, std::string(w.text().view()));
  EXPECT_EQ(verdict.status, 0) << verdict.out;
  // The counter has to rise from 0 to 1 between the two steps. In WebAuthn's flags byte, hex 05 is
  // user present (01) plus user verified (04), and 45 adds 40 for the attested credential data
  // that a registration carries.
  EXPECT_EQ(verdict.out, "registered " + codec::hex_encode(credential_id) + " counter 0 flags 45\n" +
                             "asserted counter 1 flags 05\n");
}

TEST_F(ApprovalsWithTheDaemon, AnApprovalOfAFinishedRequestLeavesNoPasskeyBehind) {
  auto denied = passkeys().lock()->create_passkey_request(kRpId, kRpId, "alice", std::nullopt, {1}, {2}, 0);
  auto expired = passkeys().lock()->create_passkey_request(kRpId, kRpId, "bob", std::nullopt, {3}, {4}, 0);
  ASSERT_TRUE(denied && expired);
  EXPECT_EQ(outcome(harness.invoke("deny_passkey_request", request_body(*denied))), "ok null");
  EXPECT_EQ(outcome(harness.invoke("approve_passkey_creation", request_body(*denied))),
            "error: Request is no longer pending");
  // Both requests were made at the same clock time and live 300 s, so 301 s puts the second one
  // just past its end.
  harness.clock.advance(301s);
  EXPECT_EQ(outcome(harness.invoke("approve_passkey_creation", request_body(*expired))),
            "error: Request is no longer pending");
  // The empty list shows that neither refused approval left a passkey in the daemon.
  EXPECT_EQ(outcome(harness.invoke("list_passkeys")), "ok []");

  // The request finishes while the daemon creates the passkey: the passkey is removed again.
  auto late = passkeys().lock()->create_passkey_request(kRpId, kRpId, "carol", std::nullopt, {5}, {6}, 0);
  ASSERT_TRUE(late);
  // The approval is taken apart into its two steps, creation in the daemon and storing the result,
  // so that the denial can fall exactly between them.
  auto created = vault::with_enclave_client(*harness.app, [&](EnclaveClient& client) {
    return app::create_passkey(client, kRpId, kRpId, "carol", Bytes{5}, 0);
  });
  ASSERT_TRUE(created) << testing::error_of(created);
  // Proves that the passkey exists at this point. Otherwise the empty list at the end could not
  // show that it was removed.
  EXPECT_NE(outcome(harness.invoke("list_passkeys")), "ok []");
  ASSERT_TRUE(passkeys().lock()->deny_request(*late));
  // The passkey just created must be passed along, since this call has to remove it when the
  // request no longer takes a result.
  const auto stored = store_creation_result(*harness.app, *late, *created);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "Request is no longer pending");
  EXPECT_EQ(outcome(harness.invoke("list_passkeys")), "ok []");
  EXPECT_EQ(passkeys().lock()->get_request_result(*late), std::nullopt);
}

TEST_F(ApprovalsWithTheDaemon, TheCredentialMustBeAPasskeyOfTheRelyingParty) {
  const Bytes ours = stored_passkey(kRpId, "alice");
  const Bytes theirs = stored_passkey("other.org", "bob");
  // The request names a valid credential of its own, so the refusal below can come only from the
  // one the page sends.
  auto id = passkeys().lock()->create_authentication_request(kRpId, "alice", ours, {7, 7});
  ASSERT_TRUE(id);
  EXPECT_EQ(outcome(harness.invoke("approve_passkey_authentication",
                                   request_body(*id, ",\"credentialId\":" + testing::json_text(theirs)))),
            "error: Credential not found for this relying party");
  // A refused credential does not use up the request, which is why the same id can be approved
  // further down.
  EXPECT_EQ(passkeys().lock()->get_request_status(*id), PasskeyRequestStatus::Pending);

  // The page's credential wins over the request's.
  const Bytes second = stored_passkey(kRpId, "zoe");
  EXPECT_EQ(outcome(harness.invoke("approve_passkey_authentication",
                                   request_body(*id, ",\"credentialId\":" + testing::json_text(second)))),
            "ok null");
  const auto result = passkeys().lock()->get_request_result(*id);
  ASSERT_TRUE(result);
  // second differs from the credential in the request, so the id in the result tells which of the
  // two signed.
  EXPECT_EQ(member_bytes(*result, "signed_credential_id"), second);
  EXPECT_EQ(member_bytes(*result, "signed_user_handle"), bytes_of("zoe"));
}

}  // namespace
}  // namespace hollistern::app::dispatch
