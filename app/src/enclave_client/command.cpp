// The command writer: one table lists every command's wire name and members in wire order; a single
// generic step writes whichever command it is given.
#include "enclave_client/command.h"

#include <array>
#include <tuple>
#include <utility>

#include "enclave_client/wire_members.h"
#include "hollistern/json.h"

namespace hollistern::app {

namespace {

using namespace command;
using wire::kind;
using wire::member;

constexpr auto kCommandKinds = std::tuple{
    kind("Setup", member("data", &Setup::data)),
    kind("RegisterKyberPublicKey", member("pk", &RegisterKyberPublicKey::pk)),
    kind<IsConfigured>("IsConfigured"),
    kind<Clear>("Clear"),
    kind("GetMetadata", member("site", &GetMetadata::site)),
    kind("SetMetadata", member("site", &SetMetadata::site), member("metadata", &SetMetadata::metadata)),
    kind("DeleteMetadata", member("site", &DeleteMetadata::site)),
    kind<GetUsernameRegistry>("GetUsernameRegistry"),
    kind("RegisterUsername", member("username", &RegisterUsername::username)),
    kind("GetSiteUsernames", member("site", &GetSiteUsernames::site)),
    kind<DeduplicateUsernames>("DeduplicateUsernames"),
    kind("RemoveUsername", member("id", &RemoveUsername::id)),
    kind<RebuildUsernameRegistry>("RebuildUsernameRegistry"),
    kind("AddTotpConfig", member("site", &AddTotpConfig::site), member("username", &AddTotpConfig::username),
         member("secret", &AddTotpConfig::secret), member("issuer", &AddTotpConfig::issuer),
         member("account", &AddTotpConfig::account), member("algorithm", &AddTotpConfig::algorithm),
         member("digits", &AddTotpConfig::digits), member("period", &AddTotpConfig::period)),
    kind("GetTotpCode", member("site", &GetTotpCode::site), member("username", &GetTotpCode::username)),
    kind<ListTotpAccounts>("ListTotpAccounts"),
    kind("RemoveTotpConfig", member("site", &RemoveTotpConfig::site),
         member("username", &RemoveTotpConfig::username)),
    kind("ParseOtpauthUri", member("uri", &ParseOtpauthUri::uri)),
    kind("ValidateTotpSetup", member("site", &ValidateTotpSetup::site),
         member("username", &ValidateTotpSetup::username), member("test_code", &ValidateTotpSetup::test_code)),
    kind("HasTotpConfig", member("site", &HasTotpConfig::site), member("username", &HasTotpConfig::username)),
    kind<GetVerificationFingerprint>("GetVerificationFingerprint"),
    kind("GetNote", member("site", &GetNote::site), member("username", &GetNote::username)),
    kind("SetNote", member("site", &SetNote::site), member("username", &SetNote::username),
         member("note", &SetNote::note)),
    kind("StoreVerificationImage", member("image_data", &StoreVerificationImage::image_data)),
    kind<LoadVerificationImage>("LoadVerificationImage"),
    kind<DeleteVerificationImage>("DeleteVerificationImage"),
    kind<HasVerificationImage>("HasVerificationImage"),
    kind("CreatePasskey", member("site", &CreatePasskey::site), member("rp_id", &CreatePasskey::rp_id),
         member("user_handle", &CreatePasskey::user_handle), member("username", &CreatePasskey::username),
         member("version", &CreatePasskey::version)),
    kind("SignChallenge", member("credential_id", &SignChallenge::credential_id),
         member("challenge", &SignChallenge::challenge), member("rp_id", &SignChallenge::rp_id)),
    kind<ListPasskeys>("ListPasskeys"),
    kind("GetPasskeysForRp", member("rp_id", &GetPasskeysForRp::rp_id)),
    kind("RemovePasskey", member("credential_id", &RemovePasskey::credential_id)),
    kind<GetSyncState>("GetSyncState"),
    kind("GetSyncDocuments", member("keys", &GetSyncDocuments::keys)),
    kind("ApplySyncDocuments", member("documents", &ApplySyncDocuments::documents)),
    kind("SyncSetAuthToken", member("access_token", &SyncSetAuthToken::access_token),
         member("credential_id", &SyncSetAuthToken::credential_id)),
    kind<GetSyncAuthTokens>("GetSyncAuthTokens"),
    kind<ClearSyncAuthTokens>("ClearSyncAuthTokens"),
    kind<SelfLoad>("SelfLoad"),
    kind("VerifyIdentity", member("isbn", &VerifyIdentity::isbn), member("page1", &VerifyIdentity::page1),
         member("page2", &VerifyIdentity::page2)),
    kind<GetPassphraseData>("GetPassphraseData"),
    kind("UnlockSession", member("pepper", &UnlockSession::pepper)),
    kind("UnlockSessionWithPin", member("pin", &UnlockSessionWithPin::pin)),
    kind("GeneratePasswordV2", member("site", &GeneratePasswordV2::site),
         member("username", &GeneratePasswordV2::username), member("counter", &GeneratePasswordV2::counter)),
    kind("GetPasswordCounter", member("site", &GetPasswordCounter::site),
         member("username", &GetPasswordCounter::username)),
    kind("RotatePasswordCounter", member("site", &RotatePasswordCounter::site),
         member("username", &RotatePasswordCounter::username)),
    kind("ResetPasswordCounter", member("site", &ResetPasswordCounter::site),
         member("username", &ResetPasswordCounter::username)),
    kind("GetSsoAssociation", member("origin", &GetSsoAssociation::origin)),
    kind("SetSsoAssociation", member("origin", &SetSsoAssociation::origin),
         member("provider", &SetSsoAssociation::provider)),
    kind("ClearSsoAssociation", member("origin", &ClearSsoAssociation::origin)),
};

static_assert(wire::lists_variant<EnclaveCommand, decltype(kCommandKinds)>(),
              "the command table lists the variants of EnclaveCommand in its order");
constexpr auto kCommandNames = wire::tags_of(kCommandKinds);

template <std::size_t I>
void write_command(json::Writer& w, const EnclaveCommand& command) {
  const auto& entry = std::get<I>(kCommandKinds);
  w.begin_object().key("type").string(entry.tag);
  wire::write_members(w, std::get<I>(command), entry.members);
  w.end_object();
}

template <std::size_t... I>
constexpr auto command_writers(std::index_sequence<I...>) {
  return std::array<void (*)(json::Writer&, const EnclaveCommand&), sizeof...(I)>{&write_command<I>...};
}
constexpr auto kCommandWriters = command_writers(wire::TableIndices<decltype(kCommandKinds)>{});

}  // namespace

std::string write_enclave_command_json(const EnclaveCommand& command) {
  json::Writer w;
  kCommandWriters[command.index()](w, command);
  return w.take();
}

std::string_view command_name(const EnclaveCommand& command) { return kCommandNames[command.index()]; }

}  // namespace hollistern::app
