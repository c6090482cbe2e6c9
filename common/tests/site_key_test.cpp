// The site key: the shared table of cases that the page's rule is held to as well, the reduction on
// bare hosts and web addresses (labels set aside, the second-level labels, case, addresses kept
// whole, text that is no URL kept as it stands), the host parse checked against Node's URL parser, a
// browser-grade implementation, and the daemon's derivation domain.
#include "hollistern/site_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "hollistern/testing/support.h"

namespace hollistern::site_key {
namespace {

using hollistern::testing::utf8;

// Each row: an input, its site key, and (where it differs from the key) the domain the daemon
// derives the key's password for. The page's tests read the same rows.
TEST(SiteKey, FollowsTheSharedTable) {
  const auto rows =
      nlohmann::json::parse(testing::read_file(testing::source_dir() / "common/tests/fixtures/site_keys.json"));
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const auto input = row.at("input").get<std::string>();
    const auto key = row.at("key").get<std::string>();
    SCOPED_TRACE("input [" + input + "]");
    EXPECT_EQ(extract_etld_plus_one(input), key);
    // The page normalises a site again on every blur and before every request.
    EXPECT_EQ(extract_etld_plus_one(key), key);
    EXPECT_EQ(derivation_domain(key), row.value("domain", key));
  }
}

TEST(SiteKey, ReducesHostsAndAddressesByTheFixedRule) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      // Web addresses: port, user information, path and query go; the parser lower-cases.
      {"https://login.example.com:8443/path?q=1", "example.com"},
      {"https://shop.example.co.uk/", "example.co.uk"},
      {"https://www.name.co.uk/", "name.co.uk"},
      {"https://m.name.com/", "name.com"},
      {"https://login.name.com/", "name.com"},
      {"http://intranet:8080/", "intranet"},
      {"https://www.com/", "www.com"},
      {"https://WWW.EXAMPLE.CO.UK/", "example.co.uk"},
      {"https://user:secret@Shop.Example.com:443/", "example.com"},
      {"https://%73hop.example.com/", "example.com"},
      {"https://www.b\xC3\xBC"
       "cher.de/",
       "xn--bcher-kva.de"},
      {"ftp://files.example.org/pub", "example.org"},
      // Bare hosts are no absolute URL: taken as they stand, a leading "www." read as a web host.
      {"www.example.com", "example.com"},
      {"example.com", "example.com"},
      {"shop.example.com.au", "example.com.au"},
      {"a.b.example.org", "example.org"},
      {"example.ac.jp", "example.ac.jp"},
      {"example.co", "example.co"},
      {"www.co.uk", "co.uk"},
      {"shop.co.uk", "shop.co.uk"},
      {"m.example.net", "example.net"},
      {"mobile.example.co.uk", "example.co.uk"},
      {"wap.example.gov", "example.gov"},
      {"WWW.EXAMPLE.CO.UK", "co.uk"},  // compared as written, then lower-cased
      {"localhost", "localhost"},
      {"", ""},
      {"example.com.", "example.com."},
      {"a..example.com", "example.com"},
      // A scheme "example.com" with an opaque path: no host, the text itself.
      {"example.com:8080", "example.com:8080"},
      // Addresses stay whole, in every number form the parser reads.
      {"https://192.168.1.20/", "192.168.1.20"},
      {"192.168.1.20", "192.168.1.20"},
      {"http://0xC0.0250.1.20/", "192.168.1.20"},
      {"http://3232235796/", "192.168.1.20"},
      {"http://[::1]/", "[::1]"},
      {"http://[0:0:0:0:0:ffff:192.168.1.20]:8080/", "[::ffff:c0a8:114]"},
      {"[::ffff:192.168.1.20]", "[::ffff:c0a8:114]"},
      {"::1", "[::1]"},
      {"192.168.1.20:", "192.168.1.20"},
      {"192.168.01.20", "01.20"},  // leading zeros: no address a browser writes
      {"192.168.1.20:80a", "1.20:80a"},
      {"[::1]x", "[::1]x"},
      // Other schemes: their host as written (lower-cased with the result); without a host the text.
      {"foo://Shop.Example.COM/x", "example.com"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      // An address the parser refuses (a space in the host, a port beyond 65535) is only text.
      {"https://exa mple.com/", "https://exa mple.com/"},
      {"http://shop.example.com:99999/", "example.com:99999/"},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_etld_plus_one(c.input), c.expected) << "input: " << c.input;
  // A NUL does not end the text.
  EXPECT_EQ(extract_etld_plus_one(std::string_view("1.2.3.4\0.5", 10)), std::string("4\0.5", 4));
}

// Node's answer for each address: the host, or null when the address does not parse or has no host
// (a URL serialises "//" after its scheme exactly when it has a host).
std::vector<nlohmann::json> node_hosts(const std::vector<std::string>& urls) {
  constexpr std::string_view kScript = R"(
    const urls = JSON.parse(require('fs').readFileSync(0, 'utf8'));
    console.log(JSON.stringify(urls.map((u) => {
      try {
        const url = new URL(u);
        return url.href.startsWith(url.protocol + '//') ? url.hostname : null;
      } catch { return null; }
    })));)";
  testing::CommandOutput output =
      testing::run_command({"node", "-e", std::string(kScript)}, nlohmann::json(urls).dump());
  EXPECT_EQ(output.status, 0);
  return nlohmann::json::parse(output.out).get<std::vector<nlohmann::json>>();
}

TEST(UrlHost, AgreesWithNodesUrlParser) {
  const std::vector<std::string> urls = {
      // Schemes, slashes and what the parser ignores.
      "https://login.example.com:8443/path?q=1#f",
      "HTTPS://WWW.EXAMPLE.CO.UK/",
      "http:example.com/x",
      "http:\\\\example.com\\x",
      "https:///example.com",
      "  https://example.com/  ",
      "ht\ttps://exa\nmple.com/",
      "ws://chat.example.com/",
      "wss://chat.example.com:9/",
      "ftp://files.example.org/",
      "1http://example.com/",
      "example.com:8080",
      "localhost:3000",
      "www.example.com",
      "data:text/plain,hi",
      "mailto:a@example.com",
      "https://example.com?q",
      "https://example.com#f",
      // User information and ports.
      "https://user:pw@host.example.com/",
      "https://a@b@c.example.com/",
      "https://user@/",
      "https://",
      "https://:80/",
      "https://example.com:/",
      "https://example.com:0080/",
      "https://example.com:65535/",
      "https://example.com:65536/",
      "https://example.com:8a/",
      "https://example.com:1:2/",
      // Percent-decoding, forbidden code points, IDNA.
      "https://%65xample.com/",
      "https://ex%2Fample.com/",
      "https://ex%25ample.com/",
      "https://exa mple.com/",
      "https://exa<mple.com/",
      "https://b\xC3\xBC"
      "cher.de/",
      "https://B\xC3\x9C"
      "CHER.de/",
      "https://fa\xC3\x9F.de/",
      "https://xn--bcher-kva.de/",
      "https://XN--BCHER-KVA.de/",
      "https://xn--n3h.com/",
      "http://xn--a.com/",
      "https://ex%C3%A4mple.com/",
      "https://example\xE3\x80\x82"
      "com/",
      "https://example.com./",
      "https://a..b.com/",
      "https://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/",
      // IPv4 number forms, and names that end in a number without being one.
      "https://192.168.1.20/",
      "http://0xC0.0250.1.20/",
      "http://3232235796/",
      "http://192.168.1/",
      "http://192.168.1.20./",
      "http://1.2.3.4.5/",
      "http://256.1.1.1/",
      "http://1.2.3.256/",
      "http://1.2.65535/",
      "http://1.2.65536/",
      "http://0x/",
      "http://0x100000000/",
      "http://09.1.1.1/",
      "http://foo.09/",
      "http://foo.0x1/",
      "http://foo.1a/",
      "http://4294967295/",
      "http://4294967296/",
      // IPv6.
      "http://[::1]:8080/",
      "http://[0:0:0:0:0:0:0:1]/",
      "http://[2001:DB8:0:0:1:0:0:1]/",
      "http://[1:0:0:2:0:0:0:3]/",
      "http://[1:2:3:4:5:6:7:8]/",
      "http://[::ffff:192.168.1.20]/",
      "http://[1::]/",
      "http://[::]/",
      "http://[::1]x/",
      "http://[::1%25eth0]/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[::01.2.3.4]/",
      "http://[::1.2.3]/",
      "http://[12345::]/",
      // File URLs.
      "file:///etc/passwd",
      "file://localhost/etc",
      "file://LOCALHOST/etc",
      "file://Server.Example/share",
      "file://C:/x",
      "file:/x",
      "file:x",
      "file://a:1/",
      "file://[::1]/",
      // Non-special schemes: the opaque host.
      "foo://Shop.Example.COM/x",
      "foo://user@h:12/x",
      "foo://",
      "foo:///x",
      "foo:/x",
      "foo://h%C3%A9/",
      "foo://h\xC3\xA9/",
      "foo://a b/",
      "foo://a\\b/",
      "foo://[::1]/",
      "foo://:1/",
      "foo://h:99999/",
      "git+ssh://git@example.com:22/repo",
  };
  const std::vector<nlohmann::json> expected = node_hosts(urls);
  ASSERT_EQ(expected.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    std::optional<std::string> host = url_host(urls[i]);
    EXPECT_EQ(host ? nlohmann::json(*host) : nlohmann::json(nullptr), expected[i]) << "url: " << urls[i];
  }
}

// ---- The derivation domain ----

TEST(DerivationDomain, ReducesSitesAsTheDaemonSeesThem) {
  struct Case {
    std::string site;
    std::string domain;
  };
  const std::vector<Case> cases{
      // URL forms, "www", ports, paths, queries, fragments, case and white space
      {"example.com", "example.com"},
      {"https://www.Example.COM:8443/login?next=/#top", "example.com"},
      {"HTTP://WWW.EXAMPLE.COM", "example.com"},
      {"http://example.com/a/b", "example.com"},
      {"example.com?x=1", "example.com"},
      {"example.com#frag", "example.com"},
      {" \t" + utf8(0x3000) + "Example.com" + utf8(0x00A0) + "\n", "example.com"},
      {"www.www.example.com", "example.com"},  // one "www." dropped, then reduced
      {"wwwexample.com", "wwwexample.com"},
      {"https://http://example.com", "http"},  // one scheme prefix only
      {"ftp://example.com", "ftp"},
      {"mail.google.co", "google.co"},
      {"a.b.c.d.example.org", "example.org"},
      {"example.com.", "com."},  // empty labels count
      {utf8(0x00C9) + "COLE.fr", utf8(0x00E9) + "cole.fr"},
      // the suffix table: three labels under an entry, two otherwise
      {"news.bbc.co.uk", "bbc.co.uk"},
      {"bbc.co.uk", "bbc.co.uk"},
      {"co.uk", "co.uk"},
      {"shop.example.org.au", "example.org.au"},
      {"foo.uk.com", "uk.com"},
      {".co.uk", ".co.uk"},
      {"docs.alice.github.io", "alice.github.io"},
      {"alice.gitlab.io", "alice.gitlab.io"},
      {"x.my-app.herokuapp.com", "my-app.herokuapp.com"},
      {"preview.vercel.app", "preview.vercel.app"},
      {"blog.netlify.app:443/x", "blog.netlify.app"},
      {"a.b.pages.dev", "b.pages.dev"},
      {"api.worker.workers.dev", "worker.workers.dev"},
      // sign-in provider hosts reduce to the provider's domain
      {"accounts.google.com", "google.com"},
      {"login.live.com", "live.com"},
      {"https://www.amazon.com/ap/signin", "amazon.com"},
      {"gist.github.com", "github.com"},
      // one or two labels, empty
      {"localhost", "localhost"},
      {"localhost:3000", "localhost"},
      {"", ""},
      {"   ", ""},
      {"https://", ""},
      {"www.", ""},
      {"?q", ""},
      // IP literals stay whole
      {"192.168.1.10:443", "192.168.1.10"},
      {"http://10.0.0.1/admin", "10.0.0.1"},
      {"1.2.3", "2.3"},  // not an address
      {"01.2.3.4", "3.4"},  // leading zeros: not an address
      {"[::1]:8080", "[::1]"},
      {"https://[2001:DB8::1]/x", "[2001:db8::1]"},
      {"http://[::ffff:192.0.2.1]:80/", "[::ffff:192.0.2.1]"},
      {"[fe80::1%25eth0]:80", "[fe80::1%25eth0]"},
      {"2001:db8::1", "[2001:db8::1]"},
      {"[not.an.address]", "an.address]"},
      {std::string("1.2.3.4\0.5", 10), std::string("4\0.5", 4)},  // a NUL does not end the text
  };
  for (const Case& c : cases) EXPECT_EQ(derivation_domain(c.site), c.domain) << "site [" << c.site << "]";
}

TEST(DerivationDomain, SuffixTableIsWellFormed) {
  std::vector<std::string_view> suffixes(kPublicSuffixes.begin(), kPublicSuffixes.end());
  std::ranges::sort(suffixes);
  EXPECT_EQ(std::ranges::adjacent_find(suffixes), suffixes.end()) << "a suffix is listed twice";
  for (std::string_view suffix : kPublicSuffixes) EXPECT_EQ(std::ranges::count(suffix, '.'), 1) << suffix;
}

}  // namespace
}  // namespace hollistern::site_key
