// Opening the push socket against the live local peer: the address rules (wss only), the upgrade
// request with the standard headers only and the server name sent, every refusal worded by its stage
// (an HTTP status, silence, a dropped connection, a name a test build may not look up), the
// loopback routes of a test build, and frames both ways on an open socket, control frames included.
#include "push_client/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "app_testing/push_test_support.h"
#include "test_settings.h"

namespace hollistern::app::push_client {
namespace {

using namespace std::chrono_literals;
using hollistern::testing::PeerBehaviour;
using hollistern::testing::PeerFrame;
using testing::attempt;
using testing::serve;
using testing::TrustedRoots;

TEST(PushAddresses, AreSecureWebSocketAddressesOnly) {
  const std::vector<std::pair<std::string, std::optional<PushAddress>>> cases{
      {"wss://push.hollistern.com/ws", PushAddress{"push.hollistern.com", 443, "/ws"}},
      {"WSS://Push.Example:8443/ws?v=1", PushAddress{"Push.Example", 8443, "/ws?v=1"}},
      {"wss://[::1]:9000/ws", PushAddress{"::1", 9000, "/ws"}},
      {"wss://127.0.0.1", PushAddress{"127.0.0.1", 443, "/"}},
      {"wss://h?x", PushAddress{"h", 443, "/?x"}},
      {"ws://push.hollistern.com/ws", std::nullopt},
      {"https://push.hollistern.com/ws", std::nullopt},
      {"wss://user@push.hollistern.com/ws", std::nullopt},
      {"wss://push.hollistern.com/ws#frag", std::nullopt},
      {"wss://push.hollistern.com:0/ws", std::nullopt},
      {"wss://push.hollistern.com:65536/ws", std::nullopt},
      {"wss://push.hollistern.com:/ws", std::nullopt},
      {"wss:///ws", std::nullopt},
      {"wss://[::1/ws", std::nullopt},
  };
  for (const auto& [url, expected] : cases) {
    auto parsed = parse_push_address(url);
    if (expected) {
      ASSERT_TRUE(parsed) << url << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, *expected) << url;
    } else {
      ASSERT_FALSE(parsed) << url;
      // Only the opening of the refusal is fixed, and it must quote the address exactly as given;
      // the reason after the last colon is left open.
      EXPECT_TRUE(parsed.error().message().starts_with("Invalid push address " + url + ": "))
          << parsed.error().message();
    }
  }
}

// Every test gets its own certificate chain and its own live peer. The member order matters:
// trusted_ points at the root inside chain_ and the peer serves that chain, so chain_ must be
// built first and destroyed last.
class PushSockets : public ::testing::Test {
 protected:
  // The leaf names both hosts the tests connect by: localhost for the peer's own address, and
  // push.hollistern.test for the routed case. A test that uses another host name needs it added
  // here.
  PushSockets()
      : chain_(hollistern::testing::make_chain(
            hollistern::testing::LeafOptions{.dns_names = {"localhost", "push.hollistern.test"}})),
        trusted_{&chain_.root},
        peer_(serve(chain_.chain_pem(), chain_.leaf)) {}
  // Runs even when an ASSERT leaves the test early, so routes installed by one test do not reach
  // the next.
  ~PushSockets() override { test_settings::install(std::nullopt); }

  cert_pin::TlsConnector connector() const {
    // The pin is computed from this fixture's own leaf, so a connector belongs to the chain made
    // for the same test.
    return testing::pinned({testing::spki_of(chain_.leaf), cert_pin::Digest{}});
  }
  // Folds an attempt into one string, "open" or the error's text, so a success and a refusal are
  // compared in the same way.
  std::string try_open(const std::string& url, OpenOptions options = {}) { return attempt(url, connector(), options); }

  hollistern::testing::TestChain chain_;
  TrustedRoots trusted_;
  std::unique_ptr<hollistern::testing::PushPeer> peer_;
};

TEST_F(PushSockets, TheUpgradeCarriesTheStandardHeadersOnlyAndTheServerName) {
  ASSERT_EQ(try_open(peer_->url()), "open");
  // The client can finish before the peer has stored its side, so the records are read only after
  // the upgrade shows in them. The emptiness check comes first because c[0] needs an entry.
  ASSERT_TRUE(peer_->wait_until([](const auto& c) { return !c.empty() && c[0].upgraded; }));
  const auto connection = peer_->connections()[0];
  EXPECT_EQ(connection.server_name, "localhost");
  EXPECT_EQ(connection.target, "/ws");
  std::vector<std::string> names;
  for (const auto& [name, value] : connection.headers) names.push_back(name);
  // Comparing the whole list fixes the order as well as the names, so an added User-Agent or
  // Origin field would fail here.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
  // Host comes first in the list above, hence index 0. It carries the port because the peer does
  // not listen on the default one.
  EXPECT_EQ(connection.headers[0].second, "localhost:" + std::to_string(peer_->port()));
}

TEST_F(PushSockets, ARefusedUpgradeIsAnHttpErrorWithItsStatus) {
  for (const auto& [status, text] :
       std::vector<std::pair<unsigned, std::string>>{{401, "HTTP error: 401 Unauthorized"},
                                                     {403, "HTTP error: 403 Forbidden"},
                                                     {404, "HTTP error: 404 Not Found"},
                                                     {410, "HTTP error: 410 Gone"},
                                                     {500, "HTTP error: 500 Internal Server Error"}}) {
    // The behaviour is replaced before each attempt, and every attempt opens a new connection, so
    // a single peer serves all five statuses.
    peer_->set_behaviour(PeerBehaviour{.upgrade = PeerBehaviour::Upgrade::Refuse, .status = status, .greeting = {}});
    EXPECT_EQ(try_open(peer_->url()), text);
  }
}

TEST_F(PushSockets, SilenceAndADroppedConnectionEndTheAttemptAtTheirStage) {
  // The short limit ends the two attempts in which the peer never answers. The dropped attempt
  // below keeps the default options, since there the peer itself ends the connection.
  const OpenOptions quick{.timeout = 300ms};
  peer_->set_behaviour(PeerBehaviour{.upgrade = PeerBehaviour::Upgrade::SilentBeforeTls, .status = 0, .greeting = {}});
  const std::string silent_before_tls = try_open(peer_->url(), quick);
  // The TCP connection succeeds here, so the limit runs out in the TLS handshake and the error
  // names that stage. Silence after TLS moves the same timeout on to the WebSocket handshake.
  EXPECT_TRUE(silent_before_tls.starts_with("TLS handshake with localhost failed: ")) << silent_before_tls;
  peer_->set_behaviour(PeerBehaviour{.upgrade = PeerBehaviour::Upgrade::SilentAfterTls, .status = 0, .greeting = {}});
  const std::string silent_after_tls = try_open(peer_->url(), quick);
  EXPECT_TRUE(silent_after_tls.starts_with("WebSocket handshake with localhost failed: ")) << silent_after_tls;
  peer_->set_behaviour(PeerBehaviour{.upgrade = PeerBehaviour::Upgrade::DropAfterTls, .status = 0, .greeting = {}});
  const std::string dropped = try_open(peer_->url());
  EXPECT_TRUE(dropped.starts_with("WebSocket handshake with localhost failed: ")) << dropped;
  // Each of the three attempts leaves one record. The size is tested first so that the indexes
  // exist, and the first two records can end only if the client closes its socket after giving up.
  EXPECT_TRUE(peer_->wait_until([](const auto& c) { return c.size() == 3 && c[0].ended && c[1].ended && c[2].ended; }))
      << "a silent attempt was left open";
}

TEST_F(PushSockets, ATestBuildReachesLoopbackOnlyAndLooksNoNameUp) {
  // Neither refused attempt reaches the peer, so the records further down count successful
  // openings only. The second address is a literal that needs no lookup, which shows that the rule
  // is about loopback and not just about DNS.
  EXPECT_EQ(try_open("wss://push.hollistern.com/ws"), "Refusing to resolve push.hollistern.com in a test build");
  EXPECT_EQ(try_open("wss://192.0.2.1/ws"), "Refusing to resolve 192.0.2.1 in a test build");
  EXPECT_EQ(try_open("wss://127.0.0.1:" + std::to_string(peer_->port()) + "/ws"), "open");
  EXPECT_EQ(try_open("wss://[::1]:" + std::to_string(peer_->port()) + "/ws"), "open");

  test_settings::TestSettings settings;
  // A route is keyed by host and port with the default port written out, so an address without a
  // port matches the entry for 443 while the one with 444 finds none and is refused. The route
  // changes only where the socket connects; the server name and the Host field still come from the
  // address.
  settings.connect_to.emplace("push.hollistern.test:443", test_settings::LoopbackTarget{"::1", peer_->port()});
  test_settings::install(settings);
  EXPECT_EQ(try_open("wss://push.hollistern.test/ws"), "open");
  EXPECT_EQ(try_open("wss://push.hollistern.test:444/ws"), "Refusing to resolve push.hollistern.test in a test build");

  ASSERT_TRUE(peer_->wait_for_connections(3));
  // The records stand in the order of the successful attempts: 0 is the IPv4 literal, 1 the IPv6
  // literal and 2 the routed name.
  const auto connections = peer_->connections();
  EXPECT_TRUE(connections[0].remote.starts_with("127.0.0.1:")) << connections[0].remote;
  EXPECT_EQ(connections[0].server_name, "") << "an address literal is no server name";
  EXPECT_TRUE(connections[1].remote.starts_with("[::1]:")) << connections[1].remote;
  EXPECT_TRUE(connections[2].remote.starts_with("[::1]:")) << connections[2].remote;
  EXPECT_EQ(connections[2].server_name, "push.hollistern.test");
  EXPECT_EQ(connections[2].headers[0].second, "push.hollistern.test") << "the Host field names no default port";
}

namespace asio = boost::asio;
namespace beast = boost::beast;

// One read on the client's socket: the message's text, or the error's.
std::string read_one(testing::OpenedSocket& opened) {
  // The coroutine holds this string and the socket by reference. That works because run() below
  // returns only once the read has finished, while this frame is still alive.
  std::string out;
  asio::co_spawn(
      *opened.io,
      [&]() -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        // The error goes into ec instead of being thrown. With a detached coroutine an exception
        // would be dropped, and the caller would get no error text.
        co_await (*opened.socket)->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        out = ec ? "error: " + ec.message() : beast::buffers_to_string(buffer.data());
      },
      asio::detached);
  opened.io->run();
  // An io_context that has run out of work stays stopped, so without the restart the next call's
  // run() would return at once and read nothing.
  opened.io->restart();
  return out;
}

TEST_F(PushSockets, FramesTravelBothWaysAndThePeerRecordsThem) {
  // The greeting has to be set before the socket opens. It stays in force for later connections,
  // which is why the second socket below reads "hello" too.
  peer_->set_behaviour(
      PeerBehaviour{.upgrade = PeerBehaviour::Upgrade::Accept, .status = 0, .greeting = {PeerFrame::text("hello")}});
  peer_->set_responder(
      [](const PeerFrame& frame) { return std::vector<PeerFrame>{PeerFrame::text("echo " + frame.payload)}; });
  testing::OpenedSocket opened = testing::open_socket(peer_->url(), connector());
  ASSERT_TRUE(opened.socket) << opened.socket.error().message();
  EXPECT_EQ(read_one(opened), "hello");

  (*opened.socket)->write(asio::buffer(std::string(R"({"type":"heartbeat"})")));
  EXPECT_EQ(read_one(opened), R"(echo {"type":"heartbeat"})");

  // A ping the client answers while it reads, then a close the client replies to.
  ASSERT_TRUE(peer_->send(0, PeerFrame{PeerFrame::Kind::Ping, "p", 1000}));
  // A ping does not complete a read, so this text gives the next read something to return after
  // the ping has been handled on the way.
  ASSERT_TRUE(peer_->send(0, PeerFrame::text("after ping")));
  EXPECT_EQ(read_one(opened), "after ping");
  ASSERT_TRUE(peer_->send(0, PeerFrame{PeerFrame::Kind::Close, "bye", 4000}));
  // Beast reports even an orderly close as an error from the read, so the closing handshake shows
  // up here as error text.
  EXPECT_EQ(read_one(opened), "error: The WebSocket stream was gracefully closed at both endpoints");
  // The pong and the close reply are recorded on the peer's side, so the list is compared only
  // after the connection has ended there.
  ASSERT_TRUE(peer_->wait_until([](const auto& c) { return c[0].ended; }));
  EXPECT_EQ(peer_->connections()[0].received, (std::vector<PeerFrame>{PeerFrame::text(R"({"type":"heartbeat"})"),
                                                                      {PeerFrame::Kind::Pong, "p", 1000},
                                                                      {PeerFrame::Kind::Close, "", 4000}}))
      << "the client answers a close with its code";

  // A dropped connection ends the client's read.
  testing::OpenedSocket second = testing::open_socket(peer_->url(), connector());
  ASSERT_TRUE(second.socket);
  EXPECT_EQ(read_one(second), "hello");
  // Index 1 is the second socket, because the first connection keeps its record after it has
  // ended.
  peer_->drop(1);
  EXPECT_TRUE(read_one(second).starts_with("error: ")) << "the drop was not seen";
}

}  // namespace
}  // namespace hollistern::app::push_client
