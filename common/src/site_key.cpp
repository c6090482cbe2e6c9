// The host parse of an absolute URL as browsers do it, only as far as the host goes (scheme,
// authority, host, port check), the fixed reduction of a host to its site key, and the daemon's
// narrowing of a site to the domain it derives for. The parse follows the browsers' rules step for
// step so that a site's key is the same whichever form of its address the browser sends.
#include "hollistern/site_key.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

#include "hollistern/text.h"

namespace hollistern::site_key {
namespace {

// Schemes whose hosts are domains or addresses; every other scheme has an opaque host.
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp", "file", "http", "https", "ws", "wss"};
constexpr std::string_view kFileScheme = "file";
// A file URL naming this machine has the empty host.
constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kPunycodePrefix = "xn--";
constexpr unsigned long kMaxPort = 65535;
// A punycode label must decode to a valid name but is not held to the stricter registration rules
// on the way back: browsers send the names of symbol and emoji domains in exactly that form.
constexpr int kIdnaFlags = IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP;
constexpr std::string_view kHttpsPrefix = "https://";
constexpr std::string_view kHttpPrefix = "http://";
// A typed site that begins with this label is read as a web address.
constexpr std::string_view kWwwLabel = "www.";
// A first label set aside before the reduction (only from hosts of three or more labels).
constexpr std::array<std::string_view, 4> kSetAsideFirstLabels = {"www", "m", "mobile", "wap"};
// A second-to-last label that keeps three labels in the result.
constexpr std::array<std::string_view, 7> kSecondLevelLabels = {"co", "ac", "com", "org", "net", "gov", "edu"};

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), to_lower);
  return out;
}

std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = to_lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Code points that no host may contain.
bool is_forbidden_host_byte(unsigned char c) {
  constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Code points that no domain may contain: those of any host, controls, "%" and DEL.
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// The URL parser first drops leading and trailing controls and spaces and every tab and newline.
std::string without_ignored_bytes(std::string_view input) {
  auto ignored_at_ends = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && ignored_at_ends(input.front())) input.remove_prefix(1);
  while (!input.empty() && ignored_at_ends(input.back())) input.remove_suffix(1);
  std::string out;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, octal after a leading "0", hexadecimal after "0x".
// Values beyond 2^32 are capped there, since any such part makes the address invalid anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kCap = std::uint64_t{1} << 32;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit), kCap);
  }
  return value;
}

// Whether a domain's last label is a number, which makes the whole domain an IPv4 address.
bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_at_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// Up to four numbers; every one but the last fills one byte, the last fills the bytes left.
std::optional<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split_at_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  std::uint64_t address = numbers.back();
  if (address >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
    address += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

// Eight hexadecimal pieces without leading zeros, the first longest run of two or more zero pieces
// written "::", all inside square brackets.
std::optional<std::string> parse_ipv6(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  std::size_t run_start = 8;
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == run_start) {
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    char piece[4];
    out.append(piece, std::to_chars(piece, piece + sizeof piece, pieces[i], 16).ptr);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Lower case for a plain ASCII name; anything else (non-ASCII, or a punycode label to check) goes
// through IDNA non-transitional processing.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool plain = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  for (std::string_view label : split_at_dots(domain))
    if (lower(label.substr(0, kPunycodePrefix.size())) == kPunycodePrefix) plain = false;
  std::string result;
  if (plain) {
    result = lower(domain);
  } else {
    if (domain.find('\0') != std::string::npos) return std::nullopt;
    char* converted = nullptr;
    if (::idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                         reinterpret_cast<std::uint8_t**>(&converted), kIdnaFlags) != IDN2_OK)
      return std::nullopt;
    std::unique_ptr<char, decltype(&::idn2_free)> owned(converted, ::idn2_free);
    result = converted;
  }
  if (result.empty()) return std::nullopt;
  auto forbidden = [](char c) { return is_forbidden_domain_byte(static_cast<unsigned char>(c)); };
  if (std::any_of(result.begin(), result.end(), forbidden)) return std::nullopt;
  return result;
}

// A non-special scheme's host: kept as written, controls and non-ASCII bytes percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (is_forbidden_host_byte(byte)) return std::nullopt;
    if (byte < 0x20 || byte > 0x7e) {
      constexpr std::string_view kHexDigits = "0123456789ABCDEF";
      out += {'%', kHexDigits[byte >> 4], kHexDigits[byte & 0xf]};
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view text, bool special) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return std::nullopt;
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  if (!special) return parse_opaque_host(text);
  std::optional<std::string> ascii = domain_to_ascii(percent_decode(text));
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// A file URL's host: none written, a drive letter ("C:") or localhost all give the empty host.
std::optional<std::string> file_host(std::string_view rest) {
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return std::string();
  rest.remove_prefix(2);
  std::string_view buffer = rest.substr(0, rest.find_first_of("/\\?#"));
  bool drive_letter = buffer.size() == 2 && is_alpha(buffer[0]) && (buffer[1] == ':' || buffer[1] == '|');
  if (drive_letter || buffer.empty()) return std::string();
  std::optional<std::string> host = parse_host(buffer, true);
  if (host && *host == kLocalhost) return std::string();
  return host;
}

// The authority's host: after the last "@", before a port (whose digits must be a valid number).
std::optional<std::string> authority_host(std::string_view rest, bool special) {
  std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/?#\\" : "/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) colon = i;
  }
  std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    if (host.empty()) return std::nullopt;
    std::string_view port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    std::size_t significant = port.find_first_not_of('0');
    if (significant != std::string_view::npos &&
        (port.size() - significant > 5 || std::stoul(std::string(port.substr(significant))) > kMaxPort))
      return std::nullopt;
  } else if (special && host.empty()) {
    return std::nullopt;
  }
  return parse_host(host, special);
}

// inet_pton reads a C string, so a NUL inside the text would hide what follows it.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Four decimal numbers of 0 to 255 without leading zeros, as a browser writes an IPv4 address.
bool is_ipv4_address(std::string_view host) {
  std::array<unsigned char, 4> bytes{};
  return !has_nul(host) && ::inet_pton(AF_INET, std::string(host).c_str(), bytes.data()) == 1;
}

// An IPv6 address without brackets or zone.
bool is_ipv6_address(std::string_view text) {
  std::array<unsigned char, 16> bytes{};
  return !has_nul(text) && ::inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) == 1;
}

// A host as url_host gives it that is an address: dotted decimal, or compressed in brackets.
bool is_ip_host(std::string_view host) {
  return is_ipv4_address(host) || (host.size() >= 2 && host.front() == '[' && host.back() == ']');
}

bool is_port(std::string_view text) {
  return text.empty() || (text.front() == ':' && std::all_of(text.begin() + 1, text.end(), is_digit));
}

// The address that a text with no URL host is or begins with (before a port, path, query or
// fragment), as url_host would write it; nothing when it is none.
std::optional<std::string> leading_address(std::string_view text) {
  const std::string_view head = text.substr(0, text.find_first_of("/?#"));
  if (head.starts_with('[')) {
    const std::size_t close = head.find(']');
    if (close == std::string_view::npos || !is_port(head.substr(close + 1))) return std::nullopt;
    return parse_ipv6(head.substr(1, close - 1));
  }
  const std::size_t colon = head.find(':');
  if (colon == std::string_view::npos || head.find(':', colon + 1) == std::string_view::npos) {
    const std::string_view address = head.substr(0, colon);
    if (is_ipv4_address(address) && is_port(head.substr(address.size()))) return std::string(address);
    return std::nullopt;
  }
  return is_ipv6_address(head) ? parse_ipv6(head) : std::nullopt;
}

// The site key's reduction of a host that is no address, before lower-casing.
std::string_view reduce_host(std::string_view host) {
  const std::vector<std::string_view> labels = split_at_dots(host);
  std::size_t kept = labels.size();
  if (kept >= 3 && is_one_of(labels.front(), kSetAsideFirstLabels)) --kept;
  std::size_t taken = kept;
  if (kept > 2) taken = is_one_of(labels[labels.size() - 2], kSecondLevelLabels) ? 3 : 2;
  const std::string_view first = labels[labels.size() - taken];
  return host.substr(static_cast<std::size_t>(first.data() - host.data()));
}

// ---- The derivation domain ---------------------------------------------------------------------

// Where the host of a site ends for the derivation: its path, query, fragment or port.
constexpr std::string_view kHostEnd = "/?#:";
constexpr std::string_view kHostEndBeforePort = "/?#";

bool drop_prefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// An IPv6 address, with or without a zone ("%eth0") after it.
bool is_ipv6_address_with_zone(std::string_view host) { return is_ipv6_address(host.substr(0, host.find('%'))); }

// The IPv6 literal that `rest` begins with, in brackets: "[::1]" of "[::1]:8080/x", or of a bare
// "::1" (which cannot carry a port).
std::optional<std::string> ipv6_literal(std::string_view rest) {
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close != std::string_view::npos && is_ipv6_address_with_zone(rest.substr(1, close - 1))) {
      return std::string(rest.substr(0, close + 1));
    }
    return std::nullopt;
  }
  const std::string_view address = rest.substr(0, rest.find_first_of(kHostEndBeforePort));
  if (is_ipv6_address_with_zone(address)) return "[" + std::string(address) + "]";
  return std::nullopt;
}

// The last two labels of `host`, or its last three under a public suffix. `host` has at least two
// dots. Every suffix has two labels, so comparing the last two labels also covers a host that ends
// in a dot and the suffix.
std::string_view reduce_labels(std::string_view host) {
  const std::size_t last_dot = host.rfind('.');
  const std::size_t second_dot = host.rfind('.', last_dot - 1);
  const std::string_view last_two = host.substr(second_dot + 1);
  if (std::find(kPublicSuffixes.begin(), kPublicSuffixes.end(), last_two) == kPublicSuffixes.end()) return last_two;
  const std::size_t third_dot = second_dot == 0 ? std::string_view::npos : host.rfind('.', second_dot - 1);
  return host.substr(third_dot == std::string_view::npos ? 0 : third_dot + 1);
}

}  // namespace

std::optional<std::string> url_host(std::string_view input) {
  const std::string url = without_ignored_bytes(input);
  if (url.empty() || !is_alpha(url[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < url.size() &&
         (is_alpha(url[colon]) || is_digit(url[colon]) || url[colon] == '+' || url[colon] == '-' || url[colon] == '.'))
    ++colon;
  if (colon == url.size() || url[colon] != ':') return std::nullopt;
  const std::string scheme = lower(std::string_view(url).substr(0, colon));
  std::string_view rest = std::string_view(url).substr(colon + 1);
  if (scheme == kFileScheme) return file_host(rest);
  const bool special = is_one_of(scheme, kSpecialSchemes);
  if (special) {
    // Any number of slashes and backslashes, none included, lead to a special URL's authority.
    rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
  } else {
    if (!rest.starts_with("//")) return std::nullopt;  // an opaque or plain path: no host
    rest.remove_prefix(2);
  }
  return authority_host(rest, special);
}

std::string extract_etld_plus_one(std::string_view input) {
  const std::string_view text = text::trim_white_space(input);
  std::optional<std::string> host = url_host(text);
  if (!host && text.starts_with(kWwwLabel)) host = url_host(std::string(kHttpsPrefix) + std::string(text));
  if (host && is_ip_host(*host)) return *host;
  if (!host) {
    if (std::optional<std::string> address = leading_address(text)) return *address;
  }
  return text::to_lower_unicode(reduce_host(host ? std::string_view(*host) : text));
}

std::string derivation_domain(std::string_view site) {
  const std::string lowered = text::to_lower_unicode(text::trim_white_space(site));
  std::string_view rest = lowered;
  if (!drop_prefix(rest, kHttpsPrefix)) drop_prefix(rest, kHttpPrefix);
  drop_prefix(rest, kWwwLabel);

  if (auto literal = ipv6_literal(rest)) return std::move(*literal);
  const std::string_view host = rest.substr(0, rest.find_first_of(kHostEnd));
  if (is_ipv4_address(host)) return std::string(host);
  if (std::count(host.begin(), host.end(), '.') < 2) return std::string(host);
  return std::string(reduce_labels(host));
}

}  // namespace hollistern::site_key
