// Test builds only (HOLLISTERN_TEST_HOOKS): the settings file through which tests point the
// application at local servers instead of the internet, and the guard that keeps every outgoing TCP
// connection of a test build on loopback. A shipped build contains none of this.
#pragma once

#ifndef HOLLISTERN_TEST_HOOKS
#error "test settings exist in test builds only"
#endif

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "cert_pin.h"
#include "hollistern/error.h"

namespace hollistern::app::test_settings {

// The variable that names the settings file.
inline constexpr std::string_view kSettingsVariable = "HOLLISTERN_TEST_SETTINGS";
// Start of the text with which start-up ends on a bad file.
inline constexpr std::string_view kInvalidSettings = "Invalid test settings";
// A settings file is a few lines; anything longer is not one.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// Where a connection goes instead: a loopback address and a port.
struct LoopbackTarget {
  std::string address;  // "127.x.y.z" or "::1"
  std::uint16_t port = 0;
  bool operator==(const LoopbackTarget&) const = default;
};

// One object with these keys, each optional.
struct TestSettings {
  std::optional<std::string> push_endpoint;
  std::optional<cert_pin::Digest> push_leaf_pin;
  std::optional<cert_pin::Digest> push_intermediate_pin;
  std::optional<std::string> portal_base;
  // "host:port" to where a connection to it goes.
  std::map<std::string, LoopbackTarget, std::less<>> connect_to;
  // Absolute; replaces the shell's resource directory.
  std::optional<std::filesystem::path> resource_dir;
  bool operator==(const TestSettings&) const = default;
};

// The settings a text holds. Refuses what is not one object of the known keys (each at most once)
// with values of their kinds: "push_endpoint" and "portal_base" texts, the two pins 64 lower-case hex
// digits, "connect_to" an object of "host:port" to "127.0.0.1:port" or "[::1]:port", "resource_dir"
// an absolute path.
Result<TestSettings> parse(std::string_view text);

// The file named by kSettingsVariable, read and parsed; nothing when the variable is unset or empty.
Result<std::optional<TestSettings>> read_from_environment();

// The settings the whole process uses from here on (start-up installs them once; tests replace them),
// and those installed, or null. Thread-safe.
void install(std::optional<TestSettings> settings);
std::shared_ptr<const TestSettings> installed();

// Where a test build may connect for `host` and `port`: the "connect_to" entry for them, else the
// loopback addresses for "localhost" (127.0.0.1, then ::1), else a loopback literal itself. Every
// other name fails with "Refusing to resolve {host} in a test build": no name is ever looked up.
Result<std::vector<LoopbackTarget>> route(std::string_view host, std::uint16_t port);
// The same routes as socket endpoints, for a client that would otherwise resolve `host`.
Result<std::vector<boost::asio::ip::tcp::endpoint>> route_endpoints(std::string_view host, std::uint16_t port);

}  // namespace hollistern::app::test_settings
