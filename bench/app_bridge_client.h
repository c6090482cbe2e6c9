// A client of the browser bridge for benchmarks: one connection over the bridge socket with the
// WebSocket handshake and the auth message done, and sealed exchanges on it.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <string>
#include <string_view>

#include "hollistern/bridge_channel.h"
#include "hollistern/crypto/bytes.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::app::bench {

class BridgeClient {
 public:
  // Connects to `socket` and authenticates with `token`; `key` seals and opens the frames.
  BridgeClient(const std::string& socket, const std::string& token, const SecretBuffer& key) : key_(key) {
    ws_.next_layer().connect(boost::asio::local::stream_protocol::endpoint(socket));
    ws_.handshake("localhost", "/");
    ws_.text(true);
    ws_.write(boost::asio::buffer(R"({"type":"auth","token":")" + token + "\"}"));
  }
  // One sealed request and the opened text of its reply; empty when none came or it did not open.
  std::string exchange(std::string_view request) {
    auto frame = hollistern::bridge::seal_frame(key_.span(), crypto::bytes_of(request));
    ws_.write(boost::asio::buffer(*frame));
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    const auto data = buffer.cdata();
    auto opened = hollistern::bridge::open_frame(key_.span(), {static_cast<const char*>(data.data()), data.size()});
    return opened ? std::string(opened->view()) : std::string();
  }

 private:
  const SecretBuffer& key_;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::local::stream_protocol::socket> ws_{io_};
};

}  // namespace hollistern::app::bench
