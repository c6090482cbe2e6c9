// A stand-in for the push service in tests: a TLS WebSocket server on the TlsListener (127.0.0.1 and
// ::1, one port, its own thread) that serves a chosen chain, records every connection and every frame
// it receives, and does what the test asks: accept the upgrade, refuse it with any status, stay
// silent before TLS or before the upgrade, answer frames, send any frame, drop a connection.
// Thread-safe: the test's thread sets behaviour and reads records while the peer's thread serves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app_testing/tls_listener.h"

namespace hollistern::testing {

struct PeerFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string payload;  // the message, the ping or pong data, or the close reason
  std::uint16_t close_code = 1000;
  bool operator==(const PeerFrame&) const = default;

  static PeerFrame text(std::string payload) { return {Kind::Text, std::move(payload), 1000}; }
};
// How a test failure shows a frame.
void PrintTo(const PeerFrame& frame, std::ostream* out);

// What the peer does with the next connections.
struct PeerBehaviour {
  enum class Upgrade {
    Accept,  // 101, then frames
    Refuse,  // answers the upgrade with `status` and closes
    SilentBeforeTls,  // accepts the TCP connection and never speaks
    SilentAfterTls,  // completes TLS, reads the upgrade request, never answers
    DropAfterTls,  // completes TLS and closes the connection
  };
  Upgrade upgrade = Upgrade::Accept;
  unsigned status = 404;  // for Refuse
  // Frames sent right after an accepted upgrade.
  std::vector<PeerFrame> greeting;
};

// One connection as the peer saw it.
struct PeerConnection {
  std::string remote;  // "127.0.0.1:port" or "[::1]:port"
  bool tls_done = false;
  std::string server_name;  // the SNI the client sent, empty without one
  std::string target;  // the upgrade request's target
  std::vector<std::pair<std::string, std::string>> headers;  // the upgrade request's fields, in order
  bool upgraded = false;
  std::vector<PeerFrame> received;
  bool ended = false;  // closed by either side
};

class PushPeer {
 public:
  // Answers a received text or binary frame with the frames returned (none: no answer).
  using Responder = std::function<std::vector<PeerFrame>(const PeerFrame& received)>;

  explicit PushPeer(TlsListenerOptions tls);
  ~PushPeer();
  PushPeer(const PushPeer&) = delete;
  PushPeer& operator=(const PushPeer&) = delete;

  std::uint16_t port() const;
  // "wss://{host}:{port}{path}".
  std::string url(const std::string& host = "localhost", const std::string& path = "/ws") const;

  // For connections accepted from now on.
  void set_behaviour(PeerBehaviour behaviour);
  void set_responder(Responder responder);

  std::vector<PeerConnection> connections() const;
  // Waits until `condition` holds for the records; false after `timeout`.
  bool wait_until(const std::function<bool(const std::vector<PeerConnection>&)>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_frames(std::size_t connection, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Sends `frame` on an upgraded connection (its index in connections()) and waits until it is
  // written (a close: until it is begun, as its end waits for the client); false when the connection
  // is not open or the write failed.
  bool send(std::size_t connection, PeerFrame frame);
  // Closes an upgraded connection's TCP connection at once, without a WebSocket or TLS close.
  void drop(std::size_t connection);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<TlsListener> listener_;
};

}  // namespace hollistern::testing
