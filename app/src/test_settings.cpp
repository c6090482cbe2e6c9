// The test settings file and the loopback guard, on the common JSON layer (which keeps repeated keys,
// so that a key given twice is refused rather than silently overwritten).
#include "test_settings.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include "hollistern/json.h"

namespace hollistern::app::test_settings {
namespace {

// Turns a JSON text into test settings, keeps one set of them for the whole process and decides
// where a connection may go. parse passes the members of the object one by one to read_member, and
// the first bad one ends the reading, so a caller gets complete settings or an error. install
// swaps a shared pointer under a mutex and installed copies it out, so a caller's snapshot
// survives a later install. route asks that snapshot first and then falls back to loopback
// addresses, and route_endpoints turns its answer into socket endpoints.
constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kLoopbackV4 = "127.0.0.1";
constexpr std::string_view kLoopbackV6 = "::1";

// A port of an address: 1 to 65535, decimal digits only.
std::optional<std::uint16_t> port_of(std::string_view text) {
  // Five digits make at most 99999, so from_chars below cannot overflow and its result needs no
  // check. The digit test also refuses signs and blanks; leading zeros pass, so "00080" is 80.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  // "0" and 65536 to 99999 get past the digit test and are refused here, so the cast below loses
  // nothing.
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_loopback_v4(const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  return (ntohl(parsed.s_addr) >> 24) == 127;
}

// A host as it stands before ":port": an IPv6 address in brackets.
std::string host_part(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]", host);
  return std::string(host);
}

// "127.x.y.z:port" or "[::1]:port".
std::optional<LoopbackTarget> loopback_target(std::string_view text) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::1]:8080" splits into "[::1]" and "8080". A bare "::1" splits into ":" and "1" and fails as
  // an address.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = port_of(text.substr(colon + 1));
  if (!port) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  // The brackets are dropped here, because make_address in route_endpoints takes the bare form.
  if (host == "[::1]") return LoopbackTarget{std::string(kLoopbackV6), *port};
  const std::string address(host);
  if (!is_loopback_v4(address)) return std::nullopt;
  return LoopbackTarget{address, *port};
}

bool is_host_and_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  // The host is only checked for not being empty. It is kept as written, and route compares whole
  // keys, so "Example.com:443" does not match the host "example.com".
  return colon != std::string_view::npos && colon > 0 && port_of(text.substr(colon + 1)).has_value();
}

Result<std::string> text_of(const json::Member& member) {
  if (member.value.kind() != json::Kind::String) return fail(fmt::format("`{}` must be a text", member.key));
  return std::string(member.value.as_string().view());
}

Result<cert_pin::Digest> pin_of(const json::Member& member) {
  auto text = text_of(member);
  if (!text) return std::unexpected(std::move(text.error()));
  auto digest = cert_pin::digest_from_hex(*text);
  if (!digest) return fail(fmt::format("`{}` must be 64 lower-case hexadecimal digits", member.key));
  return digest;
}

Status read_connect_to(const json::Member& member, TestSettings& settings) {
  if (member.value.kind() != json::Kind::Object) return fail("`connect_to` must be an object");
  for (const json::Member& entry : member.value.as_object()) {
    if (!is_host_and_port(entry.key)) return fail(fmt::format("`connect_to` key `{}` is not host:port", entry.key));
    // A value that is no text becomes an empty target too, so both mistakes end in the one error
    // below.
    const auto target =
        entry.value.kind() == json::Kind::String ? loopback_target(entry.value.as_string().view()) : std::nullopt;
    if (!target) {
      return fail(fmt::format("`connect_to` entry `{}` must name 127.0.0.1:port or [::1]:port", entry.key));
    }
    // emplace keeps the first entry and reports false for a second one with the same key.
    if (!settings.connect_to.emplace(entry.key, *target).second) {
      return fail(fmt::format("`connect_to` key `{}` is given twice", entry.key));
    }
  }
  return {};
}

Status read_member(const json::Member& member, TestSettings& settings) {
  const std::string_view key = member.key;
  if (key == "push_endpoint" || key == "portal_base") {
    auto text = text_of(member);
    if (!text) return std::unexpected(std::move(text.error()));
    (key == "push_endpoint" ? settings.push_endpoint : settings.portal_base) = std::move(*text);
    return {};
  }
  if (key == "push_leaf_pin" || key == "push_intermediate_pin") {
    auto pin = pin_of(member);
    if (!pin) return std::unexpected(std::move(pin.error()));
    (key == "push_leaf_pin" ? settings.push_leaf_pin : settings.push_intermediate_pin) = *pin;
    return {};
  }
  if (key == "connect_to") return read_connect_to(member, settings);
  if (key == "resource_dir") {
    auto text = text_of(member);
    if (!text) return std::unexpected(std::move(text.error()));
    std::filesystem::path path(*text);
    if (!path.is_absolute()) return fail("`resource_dir` must be an absolute path");
    settings.resource_dir = std::move(path);
    return {};
  }
  // Failing here keeps a misspelt key from passing unnoticed, which would leave its setting unset.
  return fail(fmt::format("unknown key `{}`", key));
}

Result<std::string> read_bounded(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  // One byte more than the limit is asked for: a file of exactly 65536 bytes is accepted, and a
  // longer one shows itself by filling the extra byte, without being read to its end.
  std::string text(kMaxSettingsBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail bits, which is the normal case, so only
  // bad() counts as an error. gcount then tells how much of the buffer is file content.
  if (file.bad()) return fail(fmt::format("cannot read {}", path));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxSettingsBytes) return fail(fmt::format("{} is longer than {} bytes", path, kMaxSettingsBytes));
  return text;
}

std::mutex& installed_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<const TestSettings>& installed_slot() {
  static std::shared_ptr<const TestSettings> slot;
  return slot;
}

}  // namespace

Result<TestSettings> parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->kind() != json::Kind::Object) return fail("the settings must be one JSON object");
  TestSettings settings;
  std::set<std::string, std::less<>> seen;
  for (const json::Member& member : value->as_object()) {
    // read_member simply assigns, so a repeated key has to be caught before it is called. An empty
    // object is valid and leaves every setting unset.
    if (!seen.insert(member.key).second) return fail(fmt::format("`{}` is given twice", member.key));
    if (auto read = read_member(member, settings); !read) return std::unexpected(std::move(read.error()));
  }
  return settings;
}

Result<std::optional<TestSettings>> read_from_environment() {
  const char* path = std::getenv(std::string(kSettingsVariable).c_str());
  if (path == nullptr || *path == '\0') return std::optional<TestSettings>();
  auto text = read_bounded(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto settings = parse(*text);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::optional<TestSettings>(std::move(*settings));
}

void install(std::optional<TestSettings> settings) {
  std::shared_ptr<const TestSettings> next;
  // The new object is built before the lock is taken. Without settings the pointer stays null and
  // clears what was installed.
  if (settings) next = std::make_shared<const TestSettings>(std::move(*settings));
  std::lock_guard lock(installed_mutex());
  installed_slot() = std::move(next);
}

std::shared_ptr<const TestSettings> installed() {
  std::lock_guard lock(installed_mutex());
  return installed_slot();
}

Result<std::vector<LoopbackTarget>> route(std::string_view host, std::uint16_t port) {
  if (const auto settings = installed()) {
    // An entry wins over the rules below, even for localhost. The key is built the way the file
    // writes it: host "::1" and port 443 look up "[::1]:443".
    const auto found = settings->connect_to.find(fmt::format("{}:{}", host_part(host), port));
    if (found != settings->connect_to.end()) return std::vector<LoopbackTarget>{found->second};
  }
  if (host == kLocalhost) {
    return std::vector<LoopbackTarget>{{std::string(kLoopbackV4), port}, {std::string(kLoopbackV6), port}};
  }
  const std::string literal(host);
  if (literal == kLoopbackV6 || is_loopback_v4(literal)) return std::vector<LoopbackTarget>{{literal, port}};
  return fail(fmt::format("Refusing to resolve {} in a test build", host));
}

Result<std::vector<boost::asio::ip::tcp::endpoint>> route_endpoints(std::string_view host, std::uint16_t port) {
  auto routes = route(host, port);
  if (!routes) return std::unexpected(std::move(routes.error()));
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  for (const auto& target : *routes) {
    boost::system::error_code ec;
    // make_address only parses a literal and looks up no name. The form with an error code reports
    // a bad text instead of throwing.
    const auto ip = boost::asio::ip::make_address(target.address, ec);
    if (ec) return fail(fmt::format("Failed to resolve {}: {}", host, ec.message()));
    endpoints.emplace_back(ip, target.port);
  }
  return endpoints;
}

}  // namespace hollistern::app::test_settings
