// The name under which the application files a site: the registrable domain of a web address or a
// bare host name, found by a short fixed rule instead of a public-suffix list. The bridge reduces a
// browser request's address with it before it looks up per-site data or derives a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hollistern::app::setup {

// The host of `input` read as an absolute URL by the browsers' URL parsing rules (no base URL), in
// the form a browser serialises it: for the special schemes (http, https, ws, wss, ftp, file)
// percent-decoded, lower-cased and in ASCII (punycode) form, an IPv4 address in any of its number
// forms as dotted decimal, an IPv6 address compressed inside square brackets; for other schemes
// the opaque host as written (non-ASCII bytes percent-encoded). Never the port, user information,
// path, query or fragment. Nothing when `input` does not parse as an absolute URL or the URL has
// no host; an empty text for an empty host (file:///etc).
std::optional<std::string> url_host(std::string_view input);

// The host of `input` (url_host; `input` itself, unchanged, when that gives nothing) reduced to
// its registrable domain: without a first label "www", "m", "mobile" or "wap" when the host has
// three or more labels, then its last three labels when more than two remain and the second-to-last
// is "co", "ac", "com", "org", "net", "gov" or "edu", else its last two. Labels are split at every
// "." (empty ones count) and compared byte for byte. An IPv4 or IPv6 address stays whole. Never
// fails; has no side effects.
std::string extract_etld_plus_one(std::string_view input);

}  // namespace hollistern::app::setup
