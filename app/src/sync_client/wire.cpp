// The portal's records: each envelope and data record one small described struct, read by one strict
// object reader; bodies built as trees and written with sorted keys.
#include "sync_client/wire.h"

#include <algorithm>
#include <utility>

#include "hollistern/codec.h"
#include "hollistern/json_record.h"

namespace hollistern::app::sync_client {
namespace {

// A record's name as a template argument, so that one template serves every envelope.
template <std::size_t N>
struct RecordName {
  // Left implicit so that a plain literal can stand as the template argument, as in
  // Envelope<"PullResponse", ...>. N is deduced from the literal and counts its closing null.
  constexpr RecordName(const char (&text)[N]) { std::copy_n(text, N, name); }  // NOLINT(google-explicit-constructor)
  // Leaves out the closing null: "PullResponse" has N = 13 and a view of 12 characters.
  constexpr std::string_view view() const { return {name, N - 1}; }
  // Public, because a class type used as a template argument may have no private members. The
  // characters are held by value, so equal texts name the same type, which a pointer to a literal
  // could not do.
  char name[N];
};

// Only the object form: a portal reply is never a list of positional members.
template <class T>
Result<T> read_object(const json::Value& v) {
  // Checked before the described read, so another kind of value fails here with the record's own
  // name in the error, such as "struct PullResponseData".
  if (v.kind() != json::Kind::Object) return fail(json::invalid_type(v, "struct " + std::string(T::kName)));
  return json::read_described<T>(v);
}

// Hands read_object to the list reader as its element reader, so the object-only rule holds for
// each document as well as for the records around it.
Result<std::vector<SyncDocumentWire>> read_documents(const json::Value& v) {
  return json::read_list<SyncDocumentWire>(v, &read_object<SyncDocumentWire>);
}

struct PullResponseData {
  std::vector<SyncDocumentWire> documents;
  static constexpr std::string_view kName = "PullResponseData";
  static constexpr auto members() {
    return std::tuple{
        json::member("documents", &PullResponseData::documents, json::Presence::Required, &read_documents)};
  }
};

// Both challenge replies share these keys. Name changes only the type and the text that a wrong
// kind of value is reported under.
template <RecordName Name>
struct Challenge {
  std::string challenge_id;
  std::string challenge;
  static constexpr std::string_view kName = Name.view();
  static constexpr auto members() {
    return std::tuple{json::member("challengeId", &Challenge::challenge_id),
                      json::member("challenge", &Challenge::challenge)};
  }
};

template <RecordName Name>
struct AccessToken {
  // Read into a SecretString at once, so that the record itself never holds the token as an
  // ordinary string.
  SecretString access_token;
  static constexpr std::string_view kName = Name.view();
  static constexpr auto members() { return std::tuple{json::member("accessToken", &AccessToken::access_token)}; }
};

// The outer object of each reply. Its "data" goes through read_object too, so
// {"data":{"challengeId":"a","challenge":"0f"}} is read in two steps, the outer record and then
// the inner one, and a list in place of either object is refused.
template <RecordName Name, class Data>
struct Envelope {
  Data data;
  static constexpr std::string_view kName = Name.view();
  static constexpr auto members() {
    return std::tuple{json::member("data", &Envelope::data, json::Presence::Required, &read_object<Data>)};
  }
};

using PullResponse = Envelope<"PullResponse", PullResponseData>;
using OtpVerifyResponse = Envelope<"OtpVerifyResponse", Challenge<"OtpVerifyData">>;
using PasskeyChallengeResponse = Envelope<"PasskeyChallengeResponse", Challenge<"PasskeyChallengeData">>;
using PasskeyRegisterResponse = Envelope<"PasskeyRegisterResponse", AccessToken<"PasskeyRegisterData">>;
using PasskeyLoginResponse = Envelope<"PasskeyLoginResponse", AccessToken<"PasskeyLoginData">>;

// The whole body as one JSON value of record T (only blanks may follow it).
template <class T>
Result<T> read_body(std::string_view body) {
  auto tree = json::parse(body);
  // The parser's error goes up unchanged; the request that asked for the body adds its own text.
  if (!tree) return std::unexpected(std::move(tree.error()));
  return read_object<T>(*tree);
}

template <class T>
Result<ChallengeData> read_challenge(std::string_view body) {
  // T must be an Envelope around a Challenge, as the two data members below are taken by name. The
  // challenge leaves here as the text the portal sent, not yet decoded from hexadecimal.
  auto reply = read_body<T>(body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return ChallengeData{std::move(reply->data.challenge_id), std::move(reply->data.challenge)};
}

template <class T>
Result<SecretString> read_token(std::string_view body) {
  auto reply = read_body<T>(body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The explicit move is needed: a return moves a whole local by itself, but not a member reached
  // through one.
  return std::move(reply->data.access_token);
}

// The order of keys is settled here, at writing, so callers may build their objects in any order.
// The text leaves as a SecretString because request bodies can carry login codes and signatures.
SecretString sorted_text(const json::Value& tree) {
  json::Writer writer;
  writer.sorted_value(tree);
  return writer.take();
}

json::Value wire_value(const SyncDocument& document) {
  // Goes through to_wire so that the Base64 form is made in one place for both directions of use.
  const SyncDocumentWire wire = to_wire(document);
  return json::Value::object({{"docUuid", json::Value::string(wire.doc_uuid)},
                              {"encryptedData", json::Value::string(wire.encrypted_data)},
                              {"hlcTimestamp", json::Value::unsigned_integer(wire.hlc_timestamp)},
                              {"nodeId", json::Value::string(wire.node_id)},
                              {"version", json::Value::unsigned_integer(wire.version)},
                              {"deleted", json::Value::boolean(wire.deleted)}});
}

}  // namespace

SyncDocumentWire to_wire(const SyncDocument& document) {
  // The values are matched by position, so they must follow the order in which SyncDocumentWire
  // declares its members. Two neighbours of the same type could be swapped without a compile
  // error.
  return {document.doc_uuid,      codec::base64_encode(document.encrypted_data),
          document.hlc_timestamp, document.node_id,
          document.version,       document.deleted};
}

// Takes the record by value so that its strings can be moved into the result. Decoding comes
// first, and a failure returns the fixed text with the decoder's error as its cause.
Result<SyncDocument> from_wire(SyncDocumentWire wire) {
  auto bytes = codec::base64_decode(wire.encrypted_data);
  if (!bytes) return fail(std::string(kBase64DecodeFailed), bytes.error());
  return SyncDocument{std::move(wire.doc_uuid), std::move(*bytes), wire.hlc_timestamp,
                      std::move(wire.node_id),  wire.version,      wire.deleted};
}

// Yields the documents still in wire form, with their data in Base64; from_wire turns each one
// into a SyncDocument. The "documents" member is required, so a reply without it is an error and
// not an empty page.
Result<std::vector<SyncDocumentWire>> read_pull_response(std::string_view body) {
  auto reply = read_body<PullResponse>(body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->data.documents);
}

Result<ChallengeData> read_otp_verify_response(std::string_view body) {
  return read_challenge<OtpVerifyResponse>(body);
}

Result<ChallengeData> read_passkey_challenge_response(std::string_view body) {
  return read_challenge<PasskeyChallengeResponse>(body);
}

Result<SecretString> read_passkey_register_response(std::string_view body) {
  return read_token<PasskeyRegisterResponse>(body);
}

Result<SecretString> read_passkey_login_response(std::string_view body) {
  return read_token<PasskeyLoginResponse>(body);
}

// Each value is written as a JSON string, even one that looks like a number: the members otp "1"
// and email "a" give {"email":"a","otp":"1"}. The views are copied into the tree, so they need to
// live only for the call.
SecretString text_body(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  json::Object object;
  for (const auto& [key, value] : members) object.push_back({std::string(key), json::Value::string(value)});
  return sorted_text(json::Value::object(std::move(object)));
}

// The documents keep the caller's order, since sorting concerns object keys and not list elements.
// An empty span gives {"documents":[]}.
SecretString push_body(std::span<const SyncDocument> documents) {
  json::Array list;
  list.reserve(documents.size());
  for (const SyncDocument& document : documents) list.push_back(wire_value(document));
  return sorted_text(json::Value::object({{"documents", json::Value::array(std::move(list))}}));
}

}  // namespace hollistern::app::sync_client
