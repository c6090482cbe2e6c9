// The push protocol's two message kinds and the push client's two records, with their JSON forms:
// `ClientMessage` (what the application sends the push service), `ServerMessage` (what the service
// sends), `PushRequest` (an approval request as the application holds it and hands it to the page)
// and `PushConfig` (the device's registration, kept in the key store). Every text is compact JSON,
// members in the order the structs declare them; the readers take members in any order, skip unknown
// ones and refuse a repeated one, and read only the object form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/json_codec.h"
#include "hollistern/secret_string.h"

namespace hollistern::app::push_client {

// ---- Records -----------------------------------------------------------------------------------

// One approval request as the application holds it, hands it to the page and lists it. Its JSON form
// has all nine keys in this order, an absent location as null. Only ever written.
struct PushRequest {
  std::string request_id;
  std::string site;
  std::string username;
  std::string ip_address;
  std::optional<std::string> location;
  std::string user_agent;
  // The text the approval answer covers; empty for a request made on this desktop.
  std::string challenge;
  std::uint64_t timestamp = 0;  // Unix seconds
  std::uint64_t expires_at = 0;  // Unix seconds
  HOLLISTERN_JSON(PushRequest, request_id, site, username, ip_address, location, user_agent, challenge, timestamp,
                  expires_at)
};

// The device's push registration. Every key is required when it is read and written every time, the
// empty token included.
struct PushConfig {
  std::string device_id;
  std::string device_name;
  std::string server_url;
  // Keys the answers to approval requests: empty until the service has issued one.
  SecretString registration_token;
  std::uint64_t registered_at = 0;  // Unix seconds
  std::uint64_t expires_at = 0;  // Unix seconds
  HOLLISTERN_JSON(PushConfig, device_id, device_name, server_url, registration_token, registered_at, expires_at)
};

// ---- Messages ----------------------------------------------------------------------------------

namespace client_message {

struct Register {
  std::string device_id;
  std::string device_name;
  std::string client_version;
  std::uint64_t timestamp = 0;
  std::string signature;
  HOLLISTERN_JSON_TAGGED(Register, "register", device_id, device_name, client_version, timestamp, signature)
};
struct Heartbeat {
  std::string device_id;
  std::uint64_t timestamp = 0;
  HOLLISTERN_JSON_TAGGED(Heartbeat, "heartbeat", device_id, timestamp)
};
struct PushApproval {
  std::string request_id;
  std::string device_id;
  bool approved = false;
  std::string challenge_response;
  std::uint64_t timestamp = 0;
  HOLLISTERN_JSON_TAGGED(PushApproval, "push_approval", request_id, device_id, approved, challenge_response, timestamp)
};

}  // namespace client_message

using ClientMessage = std::variant<client_message::Register, client_message::Heartbeat, client_message::PushApproval>;

namespace server_message {

struct RegisterSuccess {
  std::string device_id;
  SecretString registration_token;
  std::string server_version;
  std::uint64_t expires_at = 0;
  HOLLISTERN_JSON_TAGGED(RegisterSuccess, "register_success", device_id, registration_token, server_version, expires_at)
};
struct HeartbeatAck {
  std::uint64_t server_time = 0;
  HOLLISTERN_JSON_TAGGED(HeartbeatAck, "heartbeat_ack", server_time)
};
// The request as the service sends it: a validity length from `timestamp`, not an expiry.
struct PushRequest {
  std::string request_id;
  std::string site;
  std::string username;
  std::string ip_address;
  std::optional<std::string> location;
  std::string user_agent;
  std::string challenge;
  std::uint64_t timestamp = 0;
  std::uint64_t expires_in = 0;
  HOLLISTERN_JSON_TAGGED(PushRequest, "push_request", request_id, site, username, ip_address, location, user_agent,
                         challenge, timestamp, expires_in)
};
struct ApprovalAck {
  std::string request_id;
  std::string status;
  HOLLISTERN_JSON_TAGGED(ApprovalAck, "approval_ack", request_id, status)
};
struct Error {
  std::string code;
  std::string message;
  std::uint64_t timestamp = 0;
  HOLLISTERN_JSON_TAGGED(Error, "error", code, message, timestamp)
};

}  // namespace server_message

using ServerMessage = std::variant<server_message::RegisterSuccess, server_message::HeartbeatAck,
                                   server_message::PushRequest, server_message::ApprovalAck, server_message::Error>;

// ---- Texts -------------------------------------------------------------------------------------

// The compact object, "type" first, then the variant's keys in declared order. Our writer cannot
// fail, so neither can this.
SecretString write_client_message(const ClientMessage& message);

// One server message that is the whole text (blanks around it allowed). "type" may stand anywhere
// but only once and must equal one of the five tags byte for byte; a known key given twice, a
// missing required key, a value of the wrong kind and an unsigned number that is not a plain whole
// number within 64 bits refuse the text, with the JSON layer's error naming the cause.
Result<ServerMessage> parse_server_message(std::string_view text);

// The record's compact text; cannot fail.
SecretString write_push_config(const PushConfig& config);
// The record from a text that holds its object and nothing else; every key is required.
Result<PushConfig> read_push_config(std::string_view text);

// One request's object, and a list as an array of them ("[]" when empty).
SecretString write_push_request(const PushRequest& request);
SecretString write_push_requests(const std::vector<PushRequest>& requests);

}  // namespace hollistern::app::push_client
