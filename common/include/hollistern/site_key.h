// The name a site is filed under, and the domain the daemon derives its password for. The site key
// (extract_etld_plus_one) is what the application's bridge makes of a browser's address and what the
// page's generator makes of a typed site, so both give one site one password, one counter and one
// note; the page runs the same rule in JavaScript and is held to the same table of cases
// (common/tests/fixtures/site_keys.json). The daemon narrows the key it is sent once more
// (derivation_domain) before it derives a password; every derived password depends on that
// narrowing, so it stays exactly as it is.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace hollistern::site_key {

// The host of `input` read as an absolute URL by the browsers' URL parsing rules (no base URL), in
// the form a browser serialises it: for the special schemes (http, https, ws, wss, ftp, file)
// percent-decoded, lower-cased and in ASCII (punycode) form, an IPv4 address in any of its number
// forms as dotted decimal, an IPv6 address compressed inside square brackets; for other schemes
// the opaque host as written (non-ASCII bytes percent-encoded). Never the port, user information,
// path, query or fragment. Nothing when `input` does not parse as an absolute URL or the URL has
// no host; an empty text for an empty host (file:///etc).
std::optional<std::string> url_host(std::string_view input);

// The site key of a URL or a typed site, in lower case:
//   1. White space is trimmed from both ends.
//   2. The host: url_host of the text; else, for a text that begins with "www.", url_host of
//      "https://" and the text; else the text itself.
//   3. An IP address stays whole: a host that is one, or a text with no URL host that is one or
//      begins with one followed by a port, path, query or fragment ("192.168.1.20:8080/admin" gives
//      "192.168.1.20"); an IPv6 address in brackets, compressed as a browser writes it.
//   4. Otherwise the host's labels (split at every ".", empty ones count): a first label "www",
//      "m", "mobile" or "wap" is set aside when there are three or more; then the last three
//      labels when more than two remain and the second-to-last is "co", "ac", "com", "org", "net",
//      "gov" or "edu", else the last two (a one-label host stays as it is). Labels are compared
//      byte for byte, before the result is lower-cased (full Unicode lower-casing).
// Never fails; has no side effects. Applied to its own result it changes nothing, except for a
// result of three labels whose first is one set aside ("m.co.uk" of "shop.m.co.uk").
std::string extract_etld_plus_one(std::string_view input);

// Two-label suffixes under which the derivation domain has three labels: country-code second-level
// suffixes, then the suffixes under which hosting services give each customer a subdomain.
inline constexpr std::array<std::string_view, 57> kPublicSuffixes{
    "co.uk",      "org.uk", "me.uk",     "ac.uk",     "gov.uk",        "com.au",     "net.au",      "org.au",
    "edu.au",     "co.nz",  "net.nz",    "org.nz",    "co.jp",         "ne.jp",      "or.jp",       "ac.jp",
    "com.br",     "net.br", "org.br",    "com.mx",    "org.mx",        "gob.mx",     "co.in",       "net.in",
    "org.in",     "ac.in",  "co.za",     "org.za",    "net.za",        "com.cn",     "net.cn",      "org.cn",
    "com.tw",     "org.tw", "net.tw",    "co.kr",     "or.kr",         "ne.kr",      "com.sg",      "org.sg",
    "net.sg",     "com.hk", "org.hk",    "net.hk",    "co.il",         "org.il",     "net.il",      "com.ar",
    "org.ar",     "net.ar", "github.io", "gitlab.io", "herokuapp.com", "vercel.app", "netlify.app", "pages.dev",
    "workers.dev"};

// The domain the daemon derives a site's password for, from the site as the application sends it
// (a site key as a rule, or a host or URL as the browser's extension gave it), in lower case: white
// space trimmed, an "https://" or "http://" prefix and then a "www." label dropped, the host cut at
// the first "/", "?", "#" or ":", and a host of three or more labels reduced to its last two
// labels (three under a kPublicSuffixes entry). An IPv4 address, or an IPv6 address (bracketed, or
// bare without port, a zone allowed), stays whole; an IPv6 address comes back in brackets. An
// empty site gives an empty domain. A site key of three labels whose last two are no entry of the
// table is narrowed to those two ("example.com.tr" to "com.tr"): passwords already derived depend
// on it.
std::string derivation_domain(std::string_view site);

}  // namespace hollistern::site_key
