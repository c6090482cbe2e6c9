// Fuzz target: request lines as a caller sends them, read and then dispatched against one storage
// per input (each input may hold several lines, so earlier lines set up state for later ones).
// Whatever the bytes, reading ends in a command or an error and dispatching in exactly one reply
// that is one line of valid JSON tagged with its own type.
//
// Only commands that work on memory alone are dispatched. The storage here holds no set-up data,
// so every save of an in-memory store fails with "No passphrase data configured" before it reaches
// the key store; commands that read or write the key store or the data files whatever the state
// (set-up, clear, unlocks, self-load, the storage-tier probe that password generation runs, passkey
// creation and removal, the verification image, sync documents and tokens) are read but never
// dispatched, so a run neither hammers the desktop key store nor leaves files behind.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/dispatcher.h"
#include "hollistern/crypto/random.h"
#include "hollistern/json.h"
#include "types/command.h"
#include "types/response.h"

namespace {

using namespace hollistern;
using namespace hollistern::enclave;

constexpr std::array<std::string_view, 35> kInMemoryCommands = {"IsConfigured",
                                                                "GetMetadata",
                                                                "SetMetadata",
                                                                "DeleteMetadata",
                                                                "GetUsernameRegistry",
                                                                "RegisterUsername",
                                                                "GetSiteUsernames",
                                                                "DeduplicateUsernames",
                                                                "RemoveUsername",
                                                                "RebuildUsernameRegistry",
                                                                "GetVerificationFingerprint",
                                                                "LockSession",
                                                                "GetPasswordCounter",
                                                                "RotatePasswordCounter",
                                                                "ResetPasswordCounter",
                                                                "GetSsoAssociation",
                                                                "SetSsoAssociation",
                                                                "ClearSsoAssociation",
                                                                "AddTotpConfig",
                                                                "GetTotpCode",
                                                                "ListTotpAccounts",
                                                                "RemoveTotpConfig",
                                                                "ParseOtpauthUri",
                                                                "ValidateTotpSetup",
                                                                "HasTotpConfig",
                                                                "SignChallenge",
                                                                "ListPasskeys",
                                                                "GetPasskeysForRp",
                                                                "GetNote",
                                                                "SetNote",
                                                                "DeleteNote",
                                                                "DeleteSiteNotes",
                                                                "GetPassphraseData",
                                                                "VerifyIdentity",
                                                                "RegisterKyberPublicKey"};

// More lines than any seed needs; keeps one input quick.
constexpr std::size_t kMaxLinesPerInput = 32;

bool runs_in_memory(const EnclaveCommand& command) {
  return std::ranges::find(kInMemoryCommands, command_name(command)) != kInMemoryCommands.end();
}

// A reply must go out as one line of JSON whose "type" names its variant.
void check_reply(const EnclaveResponse& reply) {
  const SecretString text = serialize_response(reply);
  if (text.find('\n') != std::string::npos) std::abort();
  auto parsed = json::parse(text);
  if (!parsed || parsed->kind() != json::Kind::Object || parsed->as_object().empty()) std::abort();
  const json::Member& first = parsed->as_object().front();
  if (first.key != "type" || first.value.kind() != json::Kind::String) std::abort();
  if (first.value.as_string() != response_name(reply)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  EnclaveStorage storage;
  // A session key as start-up makes one, so the commands that use it get past their first check.
  if (auto key = crypto::random_secret(32)) storage.session.lock()->session_key = std::move(*key);

  for (std::size_t lines = 0; lines < kMaxLinesPerInput && !input.empty(); ++lines) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);

    auto command = read_command(line);
    if (!command) continue;
    if (command_name(*command).empty()) std::abort();
    if (!runs_in_memory(*command)) continue;
    check_reply(dispatch_command(std::move(*command), storage));
  }
  return 0;
}
