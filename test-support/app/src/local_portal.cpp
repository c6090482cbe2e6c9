// The local portal: one session coroutine per connection on the TLS listener's thread (one request,
// one reply, then the connection closes), the portal's state behind one lock.
#include "app_testing/local_portal.h"

#include <cbor.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <variant>

namespace hollistern::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// PortalRequest::path strips this prefix and LocalPortal::base appends it. The format string in
// pull spells it out again, so the two must change together.
constexpr std::string_view kApi = "/api/v1";
// The COSE key of an EC2 P-256 key as the daemon writes it: map(5) {1: 2, 3: -7, -1: 1, -2: bstr(32)...
constexpr std::uint8_t kCosePrefix[] = {0xa5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20};
// Ten prefix bytes, 32 for x, three for the label and length header of y, and 32 for y make 77.
constexpr std::size_t kCoseKeySize = 77;
// A 32-byte host hash, one flags byte and a four-byte counter make 37.
constexpr std::size_t kAssertionDataSize = 37;
// Bit 0x01 says the user was present and bit 0x04 that the user was verified; check_assertion
// wants exactly these two.
constexpr std::uint8_t kUserPresentVerified = 0x05;

// The argument counts bytes, not characters: random_hex(16) gives 32 hex digits.
std::string random_hex(std::size_t bytes) {
  Bytes raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Accepts digits of either case: "0aFF" gives the bytes 0x0a and 0xff. An odd length gives
// nothing, but an empty text gives an empty vector, so callers that need a certain length check it
// themselves.
std::optional<Bytes> from_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

Bytes sha256_of(std::string_view text) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// The uncompressed point (0x04 x y) of a COSE key, read with libcbor; nothing when it is not the
// daemon's EC2 P-256 form.
std::optional<Bytes> point_of_cose_key(const Bytes& cose) {
  // The exact size and the fixed first ten bytes are compared before parsing, so a key with the
  // same content in another encoding or key order is turned down.
  if (cose.size() != kCoseKeySize || !std::equal(std::begin(kCosePrefix), std::end(kCosePrefix), cose.begin())) {
    return std::nullopt;
  }
  cbor_load_result loaded;
  cbor_item_t* item = cbor_load(cose.data(), cose.size(), &loaded);
  if (item == nullptr) return std::nullopt;
  std::optional<Bytes> x, y;
  // The loop below runs to a fixed 5, so the map's size is checked here first.
  if (cbor_isa_map(item) && cbor_map_size(item) == 5) {
    cbor_pair* pairs = cbor_map_handle(item);
    for (std::size_t i = 0; i < 5; ++i) {
      // The positive labels 1 and 3 and the integer value under -1 are passed over, which leaves
      // the two coordinates.
      if (!cbor_isa_negint(pairs[i].key) || !cbor_isa_bytestring(pairs[i].value)) continue;
      // CBOR stores a negative integer n as -1 - n, so label -2 reads as 1 and label -3 as 2.
      const auto label = cbor_get_int(pairs[i].key);  // -1 - label
      Bytes value(cbor_bytestring_handle(pairs[i].value),
                  cbor_bytestring_handle(pairs[i].value) + cbor_bytestring_length(pairs[i].value));
      if (label == 1 && value.size() == 32) x = value;  // -2: x
      if (label == 2 && value.size() == 32) y = value;  // -3: y
    }
  }
  // This releases the map with all its items; x and y are copies and stay valid.
  cbor_decref(&item);
  if (!x || !y) return std::nullopt;
  Bytes point{0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  return point;
}

// Whether `signature` (DER) is an ECDSA P-256 SHA-256 signature by `point` over `message`.
bool verifies(const Bytes& point, const Bytes& message, const Bytes& signature) {
  // OpenSSL 3 builds a key from a parameter list, here the curve's name and the uncompressed
  // point. The list has to stay alive until EVP_PKEY_fromdata has read it.
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  // Each step runs only if the one before succeeded, and there is no early return, so the frees at
  // the end are reached on every path. They accept the null pointers that a failed step leaves.
  bool ok = from != nullptr && EVP_PKEY_fromdata_init(from) == 1 &&
            EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // A mismatch gives 0 and an error may give a negative number, so only a result of exactly 1
  // counts as verified.
  ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
       EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return ok;
}

std::string lower(std::string text) {
  // The parameter is an unsigned char because std::tolower is undefined for negative values, which
  // a plain char above 127 may have.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

struct Reply {
  unsigned status = 200;
  std::string body;
};

// Only builds the reply. A breach of the protocol goes through Shared::refuse first, which also
// records it for the tests.
Reply refused(unsigned status, std::string why) { return {status, R"({"error":")" + why + R"("})"}; }

// The purpose binds a challenge to one flow and one account or credential, so a challenge issued
// for registration cannot complete a login.
struct Challenge {
  Bytes bytes;
  std::string purpose;  // "register:{email}" or "login:{credential id}"
};

// Holds the latest token alone, so each login ends the validity of the token before it. The
// counter is the highest one accepted since registration.
struct Credential {
  std::string email;
  Bytes point;
  std::uint32_t counter = 0;
  std::string token;
};

}  // namespace

// Header names are compared without regard to case, and the first match wins if a header is
// repeated.
std::optional<std::string> PortalRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

// "/api/v1/sync/pull?since=5&limit=10" becomes "/sync/pull", the form used by routing, overrides
// and requests_to. A target without a query is taken whole, since find then gives npos.
std::string PortalRequest::path() const {
  std::string path = target.substr(0, target.find('?'));
  if (path.starts_with(kApi)) path.erase(0, kApi.size());
  return path;
}

// The portal and the listener's session function share this state. The one mutex guards every data
// member: serve takes it around answer, and LocalPortal's accessors take it themselves. The
// handlers and account_of expect it to be held already and must not lock it, because std::mutex is
// not recursive.
struct LocalPortal::Shared {
  asio::awaitable<void> serve(std::shared_ptr<TlsStream> stream, std::string remote);
  // The portal's own answer; under the lock.
  Reply answer(const PortalRequest& request);
  Reply otp_request(const Json& body);
  Reply otp_verify(const Json& body);
  Reply passkey_register(const Json& body);
  Reply passkey_challenge(const Json& body);
  Reply passkey_login(const Json& body);
  Reply pull(const PortalRequest& request);
  Reply push(const PortalRequest& request, const Json& body);
  // The e-mail of the credential whose current token the request carries, or nothing.
  std::optional<std::string> account_of(const PortalRequest& request) const;
  // Records the reason and hands it back, so a handler can note a refusal and build its reply in
  // one expression.
  std::string refuse(std::string why) {
    refusals.push_back(why);
    return why;
  }
  // The byte fields of a signed exchange, checked against `point`; the new counter, or a refusal.
  std::variant<std::uint32_t, std::string> check_assertion(const Json& body, const Bytes& challenge,
                                                           const Bytes& point);

  mutable std::mutex mutex;
  // Notified after each recorded request; LocalPortal::wait_until sleeps on it.
  mutable std::condition_variable changed;
  // Keyed by the path without the API prefix and query.
  std::map<std::string, PortalOverride> overrides;
  std::vector<PortalRequest> records;
  std::vector<std::string> refusals;
  std::map<std::string, std::string> codes;  // by e-mail
  std::map<std::string, Challenge> challenges;  // by id, until used
  std::map<std::string, std::string> issued;  // every challenge's hex, by id
  std::map<std::string, Credential> credentials;  // by credential id (hex)
  std::map<std::string, std::map<std::string, PortalDocument>> documents;  // by e-mail, then id
  bool counter_must_rise = true;
  std::size_t counters_not_risen = 0;
};

namespace {

// The keys of every object in the body, in ascending order, as the application must send them.
bool keys_ascending(const Json& value) {
  // Relies on Json being ordered_json, which keeps members in the order they arrived; plain
  // nlohmann::json would sort them and the check would always pass. Keys must rise strictly by
  // byte value, so "a" before "b" passes and "b" before "a" fails. Arrays are searched for nested
  // objects, and scalars pass.
  if (value.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first && !(previous < key)) return false;
      previous = key;
      first = false;
      if (!keys_ascending(member)) return false;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (!keys_ascending(element)) return false;
    }
  }
  return true;
}

// A body that is no object, a missing key and a value of another type all give nothing, so
// handlers treat them alike. This includes the null body of a request sent without one.
std::optional<std::string> text_of(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

// Writes the same six keys that push reads, so a pulled document has the shape of a pushed one.
Json document_json(const PortalDocument& d) {
  Json out = Json::object();
  out["docUuid"] = d.doc_uuid;
  out["encryptedData"] = d.encrypted_data;
  out["hlcTimestamp"] = d.hlc_timestamp;
  out["nodeId"] = d.node_id;
  out["version"] = d.version;
  out["deleted"] = d.deleted;
  return out;
}

// Successful replies with a body carry their content under "data", while refusals use "error".
std::string data_reply(Json data) {
  Json envelope = Json::object();
  envelope["data"] = std::move(data);
  return envelope.dump();
}

}  // namespace

// Checks the form first, then the host hash in bytes 0 to 31, the flags in byte 32 and last the
// signature; bytes 33 to 36 are the counter. It does not compare the counter with an earlier one,
// since registration has none and login applies its own rule.
std::variant<std::uint32_t, std::string> LocalPortal::Shared::check_assertion(const Json& body, const Bytes& challenge,
                                                                              const Bytes& point) {
  const auto data_hex = text_of(body, "authenticatorData");
  const auto signature_hex = text_of(body, "signature");
  const auto data = data_hex ? from_hex(*data_hex) : std::nullopt;
  const auto signature = signature_hex ? from_hex(*signature_hex) : std::nullopt;
  if (!data || !signature) return refuse("authenticatorData or signature is no hex");
  // The fixed offsets below rely on this exact size.
  if (data->size() != kAssertionDataSize) return refuse("authenticatorData is not 37 bytes");
  if (!std::equal(data->begin(), data->begin() + 32, sha256_of(kPortalHost).begin())) {
    return refuse("rpIdHash is not the portal host's");
  }
  if ((*data)[32] != kUserPresentVerified) return refuse("flags are not 0x05");
  // The signed message is the authenticator data followed by the raw challenge bytes, not their
  // hex: 37 + 32 = 69 bytes for the challenges issued here.
  Bytes message = *data;
  message.insert(message.end(), challenge.begin(), challenge.end());
  if (!verifies(point, message, *signature)) return refuse("signature does not verify");
  // The counter is big-endian: the bytes 00 00 01 02 give 258.
  return static_cast<std::uint32_t>((*data)[33] << 24 | (*data)[34] << 16 | (*data)[35] << 8 | (*data)[36]);
}

// The code is kept for LocalPortal::code_for instead of being sent anywhere, and the reply does
// not contain it. A second request for the same e-mail replaces the first code.
Reply LocalPortal::Shared::otp_request(const Json& body) {
  const auto email = text_of(body, "email");
  if (!email) return refused(400, refuse("otp-request without email"));
  unsigned value = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
  char code[8];
  // Leading zeros are kept, so 42 becomes "000042". Six digits and the terminator fit the eight
  // bytes.
  std::snprintf(code, sizeof code, "%06u", value % 1000000);
  codes[*email] = code;
  return {200, data_reply(Json::object())};
}

Reply LocalPortal::Shared::otp_verify(const Json& body) {
  const auto email = text_of(body, "email");
  const auto otp = text_of(body, "otp");
  if (!email || !otp) return refused(400, refuse("otp-verify without email or otp"));
  const auto code = codes.find(*email);
  // A wrong code is answered without an entry in the refusals, and the right one stays usable
  // afterwards.
  if (code == codes.end() || code->second != *otp) return refused(401, "Invalid or expired code");
  codes.erase(code);
  const std::string id = random_hex(16);
  const std::string challenge = random_hex(32);
  // The purpose carries the e-mail over to passkey_register, whose request is not asked for one.
  challenges[id] = {*from_hex(challenge), "register:" + *email};
  issued[id] = challenge;
  Json data = Json::object();
  data["challengeId"] = id;
  data["challenge"] = challenge;
  return {200, data_reply(std::move(data))};
}

// Completes what otp_verify began. The assertion is verified with the public key from the same
// request, which proves that the client holds the private key, and the account comes from the
// challenge's purpose.
Reply LocalPortal::Shared::passkey_register(const Json& body) {
  const auto id = text_of(body, "challengeId");
  const auto credential_id = text_of(body, "credentialId");
  const auto public_key_hex = text_of(body, "publicKey");
  if (!id || !credential_id || !public_key_hex) return refused(400, refuse("passkey-register lacks a key"));
  const auto challenge = challenges.find(*id);
  if (challenge == challenges.end() || !challenge->second.purpose.starts_with("register:")) {
    return refused(401, refuse("unknown registration challenge"));
  }
  // Copied before the erase, which invalidates the iterator. Erasing ahead of the remaining checks
  // makes the challenge single use even when they fail, so the client then has to start again with
  // a new code.
  const Challenge used = challenge->second;
  challenges.erase(challenge);
  const auto cose = from_hex(*public_key_hex);
  const auto point = cose ? point_of_cose_key(*cose) : std::nullopt;
  if (!point) return refused(400, refuse("publicKey is not the COSE key of a P-256 key"));
  if (!from_hex(*credential_id) || from_hex(*credential_id)->size() != 16) {
    return refused(400, refuse("credentialId is not 16 bytes of hex"));
  }
  const auto checked = check_assertion(body, used.bytes, *point);
  if (const auto* why = std::get_if<std::string>(&checked)) return refused(401, *why);
  // A new registration of the same credential starts its counter again.
  Credential credential{used.purpose.substr(std::strlen("register:")), *point, std::get<std::uint32_t>(checked),
                        random_hex(24)};
  // Registering a known credential again replaces its e-mail, key, counter and token together, so
  // the earlier token stops working.
  credentials[*credential_id] = credential;
  Json data = Json::object();
  data["accessToken"] = credential.token;
  return {200, data_reply(std::move(data))};
}

Reply LocalPortal::Shared::passkey_challenge(const Json& body) {
  const auto credential_id = text_of(body, "credentialId");
  if (!credential_id) return refused(400, refuse("passkey-challenge without credentialId"));
  // An unknown credential gets a 404 that is not recorded as a refusal.
  if (!credentials.contains(*credential_id)) return refused(404, "Unknown credential");
  const std::string id = random_hex(16);
  const std::string challenge = random_hex(32);
  challenges[id] = {*from_hex(challenge), "login:" + *credential_id};
  issued[id] = challenge;
  Json data = Json::object();
  data["challengeId"] = id;
  data["challenge"] = challenge;
  return {200, data_reply(std::move(data))};
}

// Needs a challenge from passkey_challenge for the same credential. Success raises the stored
// counter and issues a new token.
Reply LocalPortal::Shared::passkey_login(const Json& body) {
  const auto id = text_of(body, "challengeId");
  const auto credential_id = text_of(body, "credentialId");
  if (!id || !credential_id) return refused(400, refuse("passkey-login lacks a key"));
  const auto challenge = challenges.find(*id);
  // The whole purpose is compared, so a challenge issued for one credential is refused for
  // another.
  if (challenge == challenges.end() || challenge->second.purpose != "login:" + *credential_id) {
    return refused(401, refuse("unknown login challenge"));
  }
  const Challenge used = challenge->second;
  challenges.erase(challenge);
  // The lookup cannot miss: login challenges are issued for registered credentials, and none are
  // ever removed.
  Credential& credential = credentials.at(*credential_id);
  const auto checked = check_assertion(body, used.bytes, credential.point);
  if (const auto* why = std::get_if<std::string>(&checked)) return refused(401, *why);
  const std::uint32_t counter = std::get<std::uint32_t>(checked);
  // With 7 stored, another 7 is refused by default. After accept_counters_that_do_not_rise it is
  // counted and the login goes on.
  if (counter <= credential.counter) {
    if (counter_must_rise) return refused(401, refuse("counter did not rise"));
    ++counters_not_risen;
  }
  // The stored counter never falls: accepting 5 after 7 leaves 7.
  credential.counter = std::max(credential.counter, counter);
  credential.token = random_hex(24);
  Json data = Json::object();
  data["accessToken"] = credential.token;
  return {200, data_reply(std::move(data))};
}

// Looks for a credential whose current token equals the one sent, so a token replaced by a later
// login gives nothing. The scheme must be spelled "Bearer " exactly.
std::optional<std::string> LocalPortal::Shared::account_of(const PortalRequest& request) const {
  const auto authorization = request.header("Authorization");
  if (!authorization || !authorization->starts_with("Bearer ")) return std::nullopt;
  const std::string token = authorization->substr(std::strlen("Bearer "));
  for (const auto& [id, credential] : credentials) {
    if (credential.token == token) return credential.email;
  }
  return std::nullopt;
}

Reply LocalPortal::Shared::pull(const PortalRequest& request) {
  const auto account = account_of(request);
  if (!account) return refused(401, "Invalid token");
  std::uint64_t since = 0;
  std::size_t limit = 0;
  // Reads the raw target, so `since` must come before `limit`; the other order is refused like a
  // missing value.
  if (std::sscanf(request.target.c_str(), "/api/v1/sync/pull?since=%lu&limit=%zu", &since, &limit) != 2) {
    return refused(400, refuse("pull without since and limit"));
  }
  std::vector<PortalDocument> above;
  // An account without documents gets an empty entry here and so an empty list, not an error.
  for (const auto& [id, document] : documents[*account]) {
    // Strictly greater, so a client that passes the highest timestamp it has seen does not get
    // that document again.
    if (document.hlc_timestamp > since) above.push_back(document);
  }
  // Sorting comes before the cut at `limit`, so a reply holds the oldest matches: timestamps 30,
  // 10 and 20 with since=5 and limit=2 give 10 and 20.
  std::sort(above.begin(), above.end(), [](const auto& a, const auto& b) { return a.hlc_timestamp < b.hlc_timestamp; });
  Json list = Json::array();
  for (std::size_t i = 0; i < above.size() && i < limit; ++i) list.push_back(document_json(above[i]));
  Json data = Json::object();
  data["documents"] = std::move(list);
  return {200, data_reply(std::move(data))};
}

Reply LocalPortal::Shared::push(const PortalRequest& request, const Json& body) {
  const auto account = account_of(request);
  if (!account) return refused(401, "Invalid token");
  if (!body.is_object() || !body.contains("documents") || !body["documents"].is_array()) {
    return refused(400, refuse("push without documents"));
  }
  for (const Json& wire : body["documents"]) {
    // A missing or mistyped field throws here and answer turns it into a 400. Documents earlier in
    // the list have been stored by then.
    PortalDocument document{wire.at("docUuid").get<std::string>(),        wire.at("encryptedData").get<std::string>(),
                            wire.at("hlcTimestamp").get<std::uint64_t>(), wire.at("nodeId").get<std::string>(),
                            wire.at("version").get<std::uint64_t>(),      wire.at("deleted").get<bool>()};
    auto& stored = documents[*account];
    const auto found = stored.find(document.doc_uuid);
    // The newer timestamp wins and an equal one replaces: with 20 stored, 19 is dropped and 20 is
    // taken, so a repeated push does no harm. A dropped document does not change the reply, which
    // is still 204.
    if (found == stored.end() || found->second.hlc_timestamp <= document.hlc_timestamp) {
      stored[document.doc_uuid] = std::move(document);
    }
  }
  return {204, ""};
}

// Must be called with the lock held, as every handler reads or changes the shared state. An empty
// request body leaves `body` null, which the handlers that need fields refuse.
Reply LocalPortal::Shared::answer(const PortalRequest& request) {
  Json body;
  if (!request.body.empty()) {
    try {
      body = Json::parse(request.body);
    } catch (const Json::exception&) {
      return refused(400, refuse("body is no JSON"));
    }
    // Checked before routing, so the rule holds for every path, including unknown ones.
    if (!keys_ascending(body)) return refused(400, refuse("body keys are not in ascending order"));
  }
  const std::string path = request.path();
  try {
    if (request.method == "POST" && path == "/auth/otp-request") return otp_request(body);
    if (request.method == "POST" && path == "/auth/otp-verify") return otp_verify(body);
    if (request.method == "POST" && path == "/auth/passkey-register") return passkey_register(body);
    if (request.method == "POST" && path == "/auth/passkey-challenge") return passkey_challenge(body);
    if (request.method == "POST" && path == "/auth/passkey-login") return passkey_login(body);
    if (request.method == "GET" && path == "/sync/pull") return pull(request);
    if (request.method == "POST" && path == "/sync/push") return push(request, body);
  } catch (const Json::exception& e) {
    // Catches what the typed reads in the handlers throw, so a malformed field becomes a recorded
    // 400 instead of ending the session without a reply.
    return refused(400, refuse(std::string("malformed body: ") + e.what()));
  }
  return refused(404, "Not found");
}

// Reads one request, records it, lets an override or the portal's own logic decide the reply, and
// then closes. A failed handshake or an unreadable request ends the session without a record.
asio::awaitable<void> LocalPortal::Shared::serve(std::shared_ptr<TlsStream> stream, std::string) {
  if (!co_await accept_tls(*stream)) co_return;
  // The name is known once the handshake is done. It is null when the client sent none, and is
  // then recorded as an empty string.
  const char* sni = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
  // Off the coroutine's frame: GCC 12 mistakes Asio's allocation of a large frame.
  auto buffer = std::make_unique<beast::flat_buffer>();
  auto request = std::make_unique<http::request<http::string_body>>();
  auto parser = std::make_unique<http::request_parser<http::string_body>>();
  // Raises Beast's default limit for request bodies, which large sync pushes could exceed.
  parser->body_limit(256 * 1024 * 1024);
  error_code ec;
  co_await http::async_read(*stream, *buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  *request = parser->release();
  PortalRequest record;
  record.method = std::string(request->method_string());
  record.target = std::string(request->target());
  for (const auto& field : *request)
    record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  record.body = request->body();
  record.server_name = sni != nullptr ? sni : "";

  std::optional<PortalOverride> chosen;
  Reply reply;
  {
    // The lock's scope ends before the next co_await. Sessions share one thread, so one suspended
    // with the mutex held would block the others.
    std::lock_guard lock(mutex);
    // Recorded before any decision, so tests also see requests that an override answers or stalls.
    records.push_back(record);
    if (auto found = overrides.find(record.path()); found != overrides.end()) {
      chosen = found->second;
      // With times = 2, the first request lowers it to 1, and the second reaches 0 and removes the
      // override, so the third gets the portal's own answer. Without a count it stays until
      // cleared. The copy above is needed because the erase destroys the entry.
      if (found->second.times && --*found->second.times <= 0) overrides.erase(found);
    }
    // An overridden request does not reach the handlers, so it changes no codes, credentials or
    // documents.
    if (!chosen) reply = answer(record);
  }
  // Comes after the lock is released, so a waiter can take it at once, and before any stall or
  // reply, so a test can react while the client is still waiting.
  changed.notify_all();
  if (chosen && chosen->kind == PortalOverride::Kind::Stall) {
    // A stalled request gets no reply: whatever the client still sends is read and dropped until
    // the read fails, for instance because the client gave up.
    std::vector<char> sink(1024);
    for (;;) {
      co_await stream->async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
  if (chosen) reply = {chosen->status, chosen->body};
  // The number 11 stands for HTTP/1.1.
  auto response = std::make_unique<http::response<http::string_body>>(static_cast<http::status>(reply.status), 11);
  response->set(http::field::content_type, "application/json");
  response->body() = std::move(reply.body);
  response->keep_alive(false);
  // Derives the length headers from the body, so the body must be set before it.
  response->prepare_payload();
  co_await http::async_write(*stream, *response, asio::redirect_error(asio::use_awaitable, ec));
  beast::get_lowest_layer(*stream).close();
}

// The state is created before the listener, which may accept connections at once. The session
// function holds its own reference, so the state lives at least as long as the listener keeps that
// function.
LocalPortal::LocalPortal(TlsListenerOptions tls) : shared_(std::make_shared<Shared>()) {
  listener_ = std::make_unique<TlsListener>(std::move(tls),
                                            [shared = shared_](std::shared_ptr<TlsStream> stream, std::string remote) {
                                              return shared->serve(std::move(stream), std::move(remote));
                                            });
}

// Joins the listener's thread first, so no session is running while the members are destroyed.
LocalPortal::~LocalPortal() { listener_->stop(); }

std::uint16_t LocalPortal::port() const { return listener_->port(); }

std::string LocalPortal::base() const {
  return "https://" + std::string(kPortalHost) + ":" + std::to_string(port()) + std::string(kApi);
}

// Replaces an earlier override for the same path, including what was left of its count. The path
// has no prefix or query, as in "/sync/pull".
void LocalPortal::set_override(const std::string& path, PortalOverride override) {
  std::lock_guard lock(shared_->mutex);
  shared_->overrides[path] = std::move(override);
}

void LocalPortal::clear_overrides() {
  std::lock_guard lock(shared_->mutex);
  shared_->overrides.clear();
}

// Gives nothing before a code was requested and again once otp_verify has used it up.
std::optional<std::string> LocalPortal::code_for(const std::string& email) const {
  std::lock_guard lock(shared_->mutex);
  const auto found = shared_->codes.find(email);
  if (found == shared_->codes.end()) return std::nullopt;
  return found->second;
}

std::vector<PortalRequest> LocalPortal::requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->records;
}

// Takes no lock itself because requests() does, and locking twice would deadlock. Entries are
// moved out of that temporary copy, not out of the portal's records.
std::vector<PortalRequest> LocalPortal::requests_to(const std::string& path) const {
  std::vector<PortalRequest> out;
  for (PortalRequest& request : requests()) {
    if (request.path() == path) out.push_back(std::move(request));
  }
  return out;
}

// Lists breaches of the protocol. Wrong codes, unknown credentials, invalid tokens and unknown
// paths are answered with an error but do not appear here.
std::vector<std::string> LocalPortal::refusals() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->refusals;
}

// Sorted by timestamp like a pull, but without a limit. Documents marked deleted are included.
std::vector<PortalDocument> LocalPortal::documents(const std::string& email) const {
  std::lock_guard lock(shared_->mutex);
  std::vector<PortalDocument> out;
  if (const auto found = shared_->documents.find(email); found != shared_->documents.end()) {
    for (const auto& [id, document] : found->second) out.push_back(document);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.hlc_timestamp < b.hlc_timestamp; });
  return out;
}

void LocalPortal::add_document(const std::string& email, PortalDocument document) {
  std::lock_guard lock(shared_->mutex);
  // Overwrites whatever is stored, even a newer document, unlike push. The id is read before the
  // assignment moves the document.
  shared_->documents[email][document.doc_uuid] = std::move(document);
}

// Nothing sets this back, so it holds for the rest of the portal's life.
void LocalPortal::accept_counters_that_do_not_rise() {
  std::lock_guard lock(shared_->mutex);
  shared_->counter_must_rise = false;
}

std::size_t LocalPortal::counters_not_risen() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->counters_not_risen;
}

void LocalPortal::clear_documents(const std::string& email) {
  std::lock_guard lock(shared_->mutex);
  shared_->documents.erase(email);
}

// The value changes with each login and registration, so a token fetched earlier may no longer be
// accepted.
std::optional<std::string> LocalPortal::token_of(const std::string& credential_id) const {
  std::lock_guard lock(shared_->mutex);
  const auto found = shared_->credentials.find(credential_id);
  if (found == shared_->credentials.end()) return std::nullopt;
  return found->second.token;
}

// Also finds challenges already used, because `issued` is never erased from.
std::optional<std::string> LocalPortal::challenge_of(const std::string& id) const {
  std::lock_guard lock(shared_->mutex);
  const auto found = shared_->issued.find(id);
  if (found == shared_->issued.end()) return std::nullopt;
  return found->second;
}

std::optional<std::uint32_t> LocalPortal::counter_of(const std::string& credential_id) const {
  std::lock_guard lock(shared_->mutex);
  const auto found = shared_->credentials.find(credential_id);
  if (found == shared_->credentials.end()) return std::nullopt;
  return found->second.counter;
}

// The condition is tested at once and again after each recorded request. It runs with the lock
// held, so it must look at the records it is given and not call the portal's own methods, which
// would deadlock. On timeout the result is that of a last test.
bool LocalPortal::wait_until(const std::function<bool(const std::vector<PortalRequest>&)>& condition,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return condition(shared_->records); });
}

}  // namespace hollistern::testing
