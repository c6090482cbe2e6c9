// The enclave client's exchange: socket paths, the client side of the handshake against daemons that
// break the protocol, the bounds on a daemon that stops answering, and the connection kept between
// commands.
#include "enclave_client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_testing/enclave_test_support.h"
#include "hollistern/enclave_locations.h"
#include "hollistern/local_socket.h"
#include "hollistern/paths.h"
#include "hollistern/testing/fake_clock.h"

namespace hollistern::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeDaemon;
using testing::ScopedEnv;

TEST(EnclaveSocketPaths, LieInTheDaemonsSocketDirectoryAndAnUnsafeOneStopsTheClient) {
  const auto dir = enclave_locations::socket_directory().value();
  EXPECT_EQ(service_socket_path().value(), dir / "hollistern-enclave.sock");
  EXPECT_EQ(private_socket_path("00ff").value(), dir / "hollistern-enclave-00ff.sock");

  // Without a runtime directory the sockets fall back to a directory of ours in the temporary one;
  // one that others can enter is refused before anything connects there.
  const auto tmp = paths::data_home().value() / "shared-tmp";
  const auto fallback = tmp / ("hollistern-" + std::to_string(::getuid()));
  std::filesystem::create_directories(fallback);
  std::filesystem::permissions(fallback, std::filesystem::perms(0755));
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv tmpdir("TMPDIR", tmp.c_str());
  auto client = EnclaveClient::create();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "Unsafe socket directory " + fallback.string());
  EXPECT_FALSE(service_socket_path());

  std::filesystem::permissions(fallback, std::filesystem::perms(0700));
  auto fine = EnclaveClient::create();
  ASSERT_TRUE(fine) << fine.error().chain();
  EXPECT_EQ(fine->socket_path().parent_path(), fallback);
}

TEST(EnclaveClient, EachClientHasItsOwnTokenAndSocket) {
  auto a = EnclaveClient::create();
  auto b = EnclaveClient::create();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pipe_token_hex().size(), 32u);
  EXPECT_NE(a->pipe_token_hex(), b->pipe_token_hex());
  EXPECT_EQ(a->socket_path(), private_socket_path(a->pipe_token_hex()).value());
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
  client->adopt({private_socket_path("00ff").value(), SecretBuffer(kIpcSecretSize), DaemonProcess(daemon)});
  EXPECT_EQ(client->socket_path(), private_socket_path("00ff").value());
  EXPECT_EQ(client->child_pid(), daemon);

  client->adopt({service_socket_path().value(), attached_secret.clone(), std::nullopt});
  EXPECT_EQ(client->socket_path(), service_socket_path().value());
  EXPECT_EQ(client->shared_secret().view(), attached_secret.view());
  EXPECT_EQ(client->child_pid(), daemon) << "an attach released the child";

  EXPECT_TRUE(stop_enclave(*client));
  EXPECT_FALSE(client->child_pid());
  EXPECT_EQ(::kill(daemon, 0), -1) << "the child was not reaped";
}

TEST(EnclaveClientTimeouts, ConnectGivesUpOnAListenerThatAcceptsNoMore) {
  const auto path = enclave_locations::socket_directory().value() / "full.sock";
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
  hollistern::testing::FakeClock clock;
  const Misbehaviour cases[] = {
      // Taken for the handshake gate until the wait for it is over.
      {"closes at once, each time", [&](FakeConnection&) { clock.advance(kGateRetryWindow); },
       "Invalid IPC challenge JSON"},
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
    FakeDaemon daemon(service_socket_path().value(), secret,
                      testing::after_attach([&](FakeConnection& conn, int) { c.act(conn); }));
    EnclaveClient client = testing::attached_client({}, clock);
    auto reply = client.send_command(command::IsConfigured{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.error);
    // Once the daemon has said a word the connection is not made again: the command may be on its way.
    EXPECT_EQ(daemon.connections(), testing::kAttachConnections + 1);
  }
}

// The daemon's one-handshake gate turns a connection away, without a byte, while another caller is
// in its handshake, which may last the daemon's whole handshake bound. The command waits for the
// gate that long and a margin, on the client's clock, and is sent once, on the connection admitted.
TEST(EnclaveClientGate, ATurnedAwayCommandIsTriedAgainUntilTheHandshakeBoundAndAMarginHavePassed) {
  // Another caller may keep the gate for the daemon's whole handshake bound.
  static_assert(kGateRetryWindow > ipc_handshake::kHandshakeTimeout);
  struct Case {
    const char* name;
    std::chrono::nanoseconds held;  // how long the gate stays taken, on the client's clock
    bool served;
  };
  const Case cases[] = {
      {"free again just in time", kGateRetryWindow - 1ns, true},
      {"taken for longer", kGateRetryWindow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hollistern::testing::FakeClock clock;
    const auto secret = testing::store_service_secret();
    // The taken gate is passed in steps, each turned-away connection a step further.
    constexpr int kSteps = 4;
    std::atomic<int> turned_away = 0;
    std::atomic<int> requests = 0;
    Result<EnclaveResponse> reply = fail("not sent");
    {
      FakeDaemon daemon(service_socket_path().value(), secret, testing::after_attach([&](FakeConnection& conn, int) {
                          if (turned_away < kSteps) {
                            ++turned_away;
                            clock.advance(c.held / kSteps);
                            return;  // closed without a byte
                          }
                          ASSERT_TRUE(conn.handshake());
                          while (conn.read_request_type()) {
                            ++requests;
                            conn.send(kConfigured);
                          }
                        }));
      EnclaveClient client = testing::attached_client({}, clock);
      reply = client.send_command(command::IsConfigured{});
    }  // the daemon has seen every connection the client made
    EXPECT_EQ(turned_away, kSteps);
    EXPECT_EQ(requests, c.served ? 1 : 0);
    if (c.served) {
      ASSERT_TRUE(reply) << reply.error().chain();
      EXPECT_TRUE(std::holds_alternative<response::Configured>(*reply));
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(), "Invalid IPC challenge JSON");
    }
  }
}

TEST(EnclaveClientHandshake, CompletesWithAnHonestDaemon) {
  const auto secret = testing::store_service_secret();
  std::string request;
  FakeDaemon daemon(service_socket_path().value(), secret, testing::after_attach([&](FakeConnection& c, int) {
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
    FakeDaemon daemon(service_socket_path().value(), secret, testing::after_attach([&](FakeConnection& c, int index) {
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

// One connection carries command after command until the daemon hangs up on it. A refusal for the
// connection's sake sends the command once more on a new one; any other answer, and a connection that
// ends after the request went out, is the command's result, the request never sent again.
TEST(EnclaveClientKeptConnection, CarriesCommandsUntilTheDaemonHangsUpAndNeverSendsOneTwice) {
  const auto error_reply = [](std::string_view text) {
    return "{\"type\":\"Error\",\"message\":\"" + std::string(text) + "\"}\n";
  };
  enum class Act { Answer, AnswerAndHangUp, HangUp };
  struct Step {
    Act act;
    std::string reply;
  };
  const std::string rate = "Rate limit exceeded. Maximum 5 requests per second.";
  const std::vector<Step> steps = {
      {Act::Answer, std::string(kConfigured)},
      {Act::AnswerAndHangUp, std::string(kConfigured)},
      {Act::Answer, std::string(kConfigured)},
      {Act::Answer, error_reply(rate)},
      {Act::Answer, std::string(kConfigured)},
      {Act::Answer, error_reply("Session expired. Reconnect to re-authenticate.")},
      {Act::Answer, std::string(kConfigured)},
      {Act::Answer, error_reply("TOTP request limit reached for this session")},
      {Act::Answer, error_reply(rate)},  // on a new connection: the command's own answer
      {Act::Answer, error_reply("Enclave session locked")},
      {Act::HangUp, ""},
      {Act::Answer, std::string(kConfigured)},
  };
  std::mutex mutex;
  std::vector<int> connection_of_request;
  std::atomic<bool> hung_up{false};
  const auto secret = testing::store_service_secret();
  FakeDaemon daemon(service_socket_path().value(), secret, testing::after_attach([&](FakeConnection& c, int index) {
                      if (!c.handshake()) return;
                      while (c.read_request_type()) {
                        std::size_t at = 0;
                        {
                          std::lock_guard lock(mutex);
                          at = connection_of_request.size();
                          connection_of_request.push_back(index);
                        }
                        if (at >= steps.size()) return;
                        if (steps[at].act != Act::HangUp) c.send(steps[at].reply);
                        if (steps[at].act != Act::Answer) {
                          c.hang_up();
                          hung_up = true;
                          return;
                        }
                      }
                    }));
  EnclaveClient client = testing::attached_client({}, system_clock(), /*keep_connection=*/true);
  const auto outcome = [&] {
    auto reply = client.send_command(command::IsConfigured{});
    if (!reply) return "failed: " + reply.error().message();
    if (const auto* error = std::get_if<response::Error>(&*reply)) return "error: " + error->message;
    return std::string(response_name(*reply));
  };

  EXPECT_EQ(outcome(), "Configured");
  EXPECT_EQ(outcome(), "Configured");
  while (!hung_up) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(outcome(), "Configured") << "on a new connection";
  EXPECT_EQ(outcome(), "Configured") << "again after the rate refusal";
  EXPECT_EQ(outcome(), "Configured") << "again after the lapsed session";
  EXPECT_EQ(outcome(), "error: " + rate) << "a refusal on a new connection is the command's";
  EXPECT_EQ(outcome(), "error: Enclave session locked");
  EXPECT_EQ(outcome(), "failed: Failed to deserialize response");
  EXPECT_EQ(outcome(), "Configured");
  const int a = testing::kAttachConnections;
  std::lock_guard lock(mutex);
  EXPECT_EQ(connection_of_request,
            (std::vector<int>{a, a, a + 1, a + 1, a + 2, a + 2, a + 3, a + 3, a + 4, a + 4, a + 4, a + 5}));
}

}  // namespace
}  // namespace hollistern::app
