// The enclave client's exchange: socket paths, the client side of the handshake against daemons that
// break the protocol, and the bounds on a daemon that stops answering.
#include "enclave_client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "enclave_test_support.h"
#include "hollistern/local_socket.h"

namespace hollistern::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeDaemon;
using testing::ScopedEnv;

std::string uid_dir(const std::string& base) { return base + "/hollistern-" + std::to_string(::getuid()); }

TEST(EnclaveRuntimeDir, FollowsTheVariablesAndFallsBackToADirectoryOfOurOwn) {
  struct Case {
    const char* runtime;
    const char* tmpdir;
    std::string expected;
  };
  const Case cases[] = {
      {"/run/user/7", "/var/tmp", "/run/user/7"},
      {nullptr, "/var/tmp", uid_dir("/var/tmp")},
      {nullptr, nullptr, uid_dir("/tmp")},
      // Empty counts as unset, so a stray "XDG_RUNTIME_DIR=" never puts the socket in the working directory.
      {"", "/var/tmp", uid_dir("/var/tmp")},
      {"", "", uid_dir("/tmp")},
      {"/run/\xff", nullptr, uid_dir("/tmp")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    EXPECT_EQ(enclave_runtime_dir(), c.expected);
    EXPECT_EQ(service_socket_path(), std::filesystem::path(c.expected) / "hollistern-enclave.sock");
    EXPECT_EQ(private_socket_path("00ff"), std::filesystem::path(c.expected) / "hollistern-enclave-00ff.sock");
  }
}

TEST(EnclaveClient, EachClientHasItsOwnTokenAndSocket) {
  auto a = EnclaveClient::create();
  auto b = EnclaveClient::create();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pipe_token_hex().size(), 32u);
  EXPECT_NE(a->pipe_token_hex(), b->pipe_token_hex());
  EXPECT_EQ(a->socket_path(), private_socket_path(a->pipe_token_hex()));
  EXPECT_NE(a->socket_path(), b->socket_path());
  EXPECT_FALSE(a->child_pid());
  EXPECT_FALSE(a->has_mlkem_session());
  // Stopping without a child does nothing, however often.
  EXPECT_TRUE(stop_enclave(*a));
  EXPECT_TRUE(stop_enclave(*a));
}

// An attach replaces the socket and secret but keeps a daemon started earlier; a started daemon's
// endpoint brings its child, which stop_enclave kills and reaps.
TEST(EnclaveClient, AdoptsWhatAStartFound) {
  auto client = EnclaveClient::create();
  ASSERT_TRUE(client);
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    ::pause();
    ::_exit(0);
  }
  const SecretBuffer attached_secret = SecretBuffer::from_text("the service daemon's secret");
  client->adopt({private_socket_path("00ff"), SecretBuffer(kIpcSecretSize), DaemonProcess(daemon)});
  EXPECT_EQ(client->socket_path(), private_socket_path("00ff"));
  EXPECT_EQ(client->child_pid(), daemon);

  client->adopt({service_socket_path(), attached_secret.clone(), std::nullopt});
  EXPECT_EQ(client->socket_path(), service_socket_path());
  EXPECT_EQ(client->shared_secret().view(), attached_secret.view());
  EXPECT_EQ(client->child_pid(), daemon) << "an attach released the child";

  EXPECT_TRUE(stop_enclave(*client));
  EXPECT_FALSE(client->child_pid());
  EXPECT_EQ(::kill(daemon, 0), -1) << "the child was not reaped";
}

TEST(EnclaveClientTimeouts, ConnectGivesUpOnAListenerThatAcceptsNoMore) {
  const auto path = enclave_runtime_dir() / "full.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);  // one waiting connection fills the queue; nothing accepts

  auto queued = local_socket::connect_local(path, 300ms);
  ASSERT_TRUE(queued) << queued.error().chain();
  const auto began = std::chrono::steady_clock::now();
  auto refused = local_socket::connect_local(path, 300ms);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no connection within 300 ms");
  EXPECT_GE(took, 250ms);  // the kernel's timer is coarser than ours
  EXPECT_LT(took, 2s);
  ::close(listener);
  std::filesystem::remove(path);
}

constexpr std::string_view kConfigured = "{\"type\":\"Configured\",\"is_configured\":true}\n";

// The daemon's misbehaviour on the first command connection, what the client must say, and whether
// the client may have answered the challenge at all.
struct Misbehaviour {
  const char* name;
  std::function<void(FakeConnection&)> act;
  std::string_view error;
};

TEST(EnclaveClientHandshake, RefusesDaemonsThatBreakTheProtocol) {
  const std::string nonce64(64, 'a');
  const Misbehaviour cases[] = {
      {"closes at once", [](FakeConnection&) {}, "Invalid IPC challenge JSON"},
      {"challenge of another kind",
       [&](FakeConnection& c) {
         c.send("{\"ipc\":\"hello\",\"nonce\":\"" + nonce64 + "\"}\n");
         EXPECT_FALSE(c.read_line(1s)) << "answered a message that is no challenge";
       },
       "Unexpected IPC message in place of the challenge"},
      {"short nonce",
       [](FakeConnection& c) {
         c.send("{\"ipc\":\"challenge\",\"nonce\":\"abcd\"}\n");
         EXPECT_FALSE(c.read_line(1s)) << "answered a challenge with a short nonce";
       },
       "Invalid IPC challenge nonce length"},
      {"refusal",
       [](FakeConnection& c) {
         c.send(c.challenge_line());
         ASSERT_TRUE(c.read_answer()) << "the client's HMAC is wrong";
         c.send("{\"ipc\":\"rejected\"}\n");
       },
       "IPC handshake failed: enclave rejected authentication (rejected)"},
      {"verdict without a tag",
       [](FakeConnection& c) {
         c.send(c.challenge_line());
         c.read_answer();
         c.send("{\"server_hmac\":\"00\"}\n");
       },
       "IPC handshake failed: enclave rejected authentication (unknown)"},
      {"server HMAC cut short",
       [](FakeConnection& c) {
         c.send(c.challenge_line());
         auto app_nonce = c.read_answer();
         std::string line = c.authenticated_line(*app_nonce);
         line.erase(line.size() - 5, 2);  // one byte less of the 32
         c.send(line);
       },
       "IPC mutual auth failed: server_hmac mismatch (possible MITM)"},
      {"server HMAC over the nonce's hex text",
       [](FakeConnection& c) {
         c.send(c.challenge_line());
         auto app_nonce = c.read_answer();
         const std::string hex = codec::hex_encode(*app_nonce);
         c.send(c.authenticated_line(std::vector<std::uint8_t>(hex.begin(), hex.end())));
       },
       "IPC mutual auth failed: server_hmac mismatch (possible MITM)"},
      {"reply of an unknown kind",
       [](FakeConnection& c) {
         ASSERT_TRUE(c.handshake());
         c.read_request_type();
         c.send("{\"type\":\"Bogus\"}\n");
       },
       "Failed to deserialize response"},
      {"closes after the request",
       [](FakeConnection& c) {
         ASSERT_TRUE(c.handshake());
         c.read_request_type();
       },
       "Failed to deserialize response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto secret = testing::store_service_secret();
    FakeDaemon daemon(service_socket_path(), secret, testing::after_attach([&](FakeConnection& conn, int) { c.act(conn); }));
    EnclaveClient client = testing::attached_client();
    auto reply = client.send_command(command::IsConfigured{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.error);
  }
}

TEST(EnclaveClientHandshake, CompletesWithAnHonestDaemon) {
  const auto secret = testing::store_service_secret();
  std::string request;
  FakeDaemon daemon(service_socket_path(), secret, testing::after_attach([&](FakeConnection& c, int) {
                      ASSERT_TRUE(c.handshake());
                      c.read_request_type();
                      request = c.last_request();
                      c.send(kConfigured);
                    }));
  EnclaveClient client = testing::attached_client();
  auto reply = client.send_command(command::IsConfigured{});
  ASSERT_TRUE(reply) << reply.error().chain();
  ASSERT_TRUE(std::holds_alternative<response::Configured>(*reply));
  EXPECT_TRUE(std::get<response::Configured>(*reply).is_configured);
  EXPECT_EQ(request, "{\"type\":\"IsConfigured\"}");
}

// A daemon that goes silent at each point where the client waits for it.
TEST(EnclaveClientTimeouts, ASilentDaemonFailsTheCommandInTimeAndTheClientRecovers) {
  constexpr auto kReplyTimeout = 300ms;
  // Generous: the bound is what matters, not the exact moment.
  constexpr auto kSlack = 2s;
  const std::pair<std::function<void(FakeConnection&)>, std::string_view> cases[] = {
      {[](FakeConnection& c) { c.wait_for_close(); }, "Failed to read IPC challenge"},
      {[](FakeConnection& c) {
         c.send(c.challenge_line());
         c.read_answer();
         c.wait_for_close();
       },
       "Failed to read authentication result"},
      {[](FakeConnection& c) {
         c.handshake();
         c.read_request_type();
         c.wait_for_close();
       },
       "Failed to read response from socket"},
  };
  for (const auto& [silence, error] : cases) {
    SCOPED_TRACE(error);
    const auto secret = testing::store_service_secret();
    FakeDaemon daemon(service_socket_path(), secret, testing::after_attach([&](FakeConnection& c, int index) {
                        if (index == testing::kAttachConnections) {
                          silence(c);
                          return;
                        }
                        c.handshake();
                        c.read_request_type();
                        c.send(kConfigured);
                      }));
    EnclaveClient client = testing::attached_client({.connect = 2s, .reply = kReplyTimeout});

    const auto began = std::chrono::steady_clock::now();
    auto reply = client.send_command(command::IsConfigured{});
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), error);
    ASSERT_NE(reply.error().cause(), nullptr);
    EXPECT_EQ(reply.error().cause()->message(), "no answer within 300 ms");
    EXPECT_GE(took, kReplyTimeout);
    EXPECT_LT(took, kReplyTimeout + kSlack);

    auto again = client.send_command(command::IsConfigured{});
    EXPECT_TRUE(again) << again.error().chain();
  }
}

}  // namespace
}  // namespace hollistern::app
