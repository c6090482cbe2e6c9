// The reply reader: one table lists every reply kind's tag and members in wire order; the tag stage
// finds the kind and one generic step reads its members.
#include "enclave_client/response.h"

#include <array>
#include <tuple>
#include <utility>

#include "enclave_client/wire_members.h"
#include "hollistern/json_record.h"

namespace hollistern::app {

namespace {

using namespace response;
using wire::count;
using wire::kind;
using wire::member;

// What the reply as a whole must be when it is neither an object nor an array.
constexpr std::string_view kEnumExpected = "internally tagged enum EnclaveResponse";
// Names a kind's member list in length errors, followed by the tag.
constexpr std::string_view kVariantPrefix = "struct variant EnclaveResponse::";

constexpr auto kResponseKinds = std::tuple{
    kind<SetupSuccess>("SetupSuccess"),
    kind("Configured", member("is_configured", &Configured::is_configured)),
    kind<ClearSuccess>("ClearSuccess"),
    kind("Metadata", member("metadata", &Metadata::metadata)),
    kind<MetadataSet>("MetadataSet"),
    kind("Registry", member("registry", &Registry::registry)),
    kind("UsernameId", member("id", &UsernameId::id)),
    kind("SiteUsernames", member("usernames", &SiteUsernames::usernames)),
    kind("DeduplicationComplete", count("duplicates_removed", &DeduplicationComplete::duplicates_removed),
         count("unique_usernames", &DeduplicationComplete::unique_usernames)),
    kind("UsernameRemoved", member("username", &UsernameRemoved::username)),
    kind("RegistryRebuilt", count("usernames_added", &RegistryRebuilt::usernames_added),
         count("total_usernames", &RegistryRebuilt::total_usernames)),
    kind<TotpConfigAdded>("TotpConfigAdded"),
    kind("TotpCode", member("code", &TotpCode::code)),
    kind("TotpAccounts", member("accounts", &TotpAccounts::accounts)),
    kind<TotpConfigRemoved>("TotpConfigRemoved"),
    kind("TotpConfigParsed", member("config", &TotpConfigParsed::config)),
    kind("TotpValidation", member("valid", &TotpValidation::valid)),
    kind("HasTotp", member("has_config", &HasTotp::has_config)),
    kind("PasskeyCreated", member("credential_id", &PasskeyCreated::credential_id),
         member("public_key", &PasskeyCreated::public_key),
         member("attestation_object", &PasskeyCreated::attestation_object),
         member("authenticator_data", &PasskeyCreated::authenticator_data)),
    kind("SignatureGenerated", member("signature", &SignatureGenerated::signature),
         member("authenticator_data", &SignatureGenerated::authenticator_data),
         member("counter", &SignatureGenerated::counter)),
    kind("PasskeysList", member("passkeys", &PasskeysList::passkeys)),
    kind<PasskeyRemoved>("PasskeyRemoved"),
    kind("RpPasskeys", member("passkeys", &RpPasskeys::passkeys)),
    kind("VerificationFingerprint", member("fingerprint", &VerificationFingerprint::fingerprint)),
    kind("NoteResult", member("note", &NoteResult::note)),
    kind<NoteSet>("NoteSet"),
    kind<NoteDeleted>("NoteDeleted"),
    kind<VerificationImageStored>("VerificationImageStored"),
    kind("VerificationImage", member("image_data", &VerificationImage::image_data)),
    kind<NoVerificationImage>("NoVerificationImage"),
    kind<VerificationImageDeleted>("VerificationImageDeleted"),
    kind("VerificationImagePresent", member("has_image", &VerificationImagePresent::has_image)),
    kind("SyncState", member("node_id", &SyncState::node_id), member("last_hlc", &SyncState::last_hlc)),
    kind("SyncDocuments", member("documents", &SyncDocuments::documents)),
    kind("SyncApplied", count("applied", &SyncApplied::applied), count("skipped", &SyncApplied::skipped)),
    kind<SyncAuthTokenSet>("SyncAuthTokenSet"),
    kind("SyncAuthTokens", member("access_token", &SyncAuthTokens::access_token),
         member("credential_id", &SyncAuthTokens::credential_id)),
    kind<SyncAuthTokensCleared>("SyncAuthTokensCleared"),
    kind("IsLoaded", member("loaded", &IsLoaded::loaded)),
    kind("IdentityVerified", member("matches", &IdentityVerified::matches)),
    kind("PassphraseDataResult", member("data", &PassphraseDataResult::data)),
    kind("KyberKeyRegistered", member("kem_ct", &KyberKeyRegistered::kem_ct)),
    kind<SessionExpired>("SessionExpired"),
    kind("SessionUnlocked", member("tier", &SessionUnlocked::tier)),
    kind<SessionLocked>("SessionLocked"),
    kind("StorageTierInfo", member("tier", &StorageTierInfo::tier),
         member("description", &StorageTierInfo::description)),
    kind("PasswordV2", member("password", &PasswordV2::password)),
    kind("PasswordCounter", member("counter", &PasswordCounter::counter)),
    kind("SsoAssociation", member("provider", &SsoAssociation::provider)),
    kind<SsoAssociationSet>("SsoAssociationSet"),
    kind("Error", member("message", &response::Error::message)),
};

static_assert(wire::lists_variant<EnclaveResponse, decltype(kResponseKinds)>(),
              "the reply table lists the variants of EnclaveResponse in its order");
constexpr auto kResponseNames = wire::tags_of(kResponseKinds);

using Content = std::variant<json::Object, json::Array>;

// The member stage of one reply kind; its errors carry no position.
template <std::size_t I>
Result<EnclaveResponse> read_kind(const Content& content) {
  const auto& entry = std::get<I>(kResponseKinds);
  using Entry = std::remove_cvref_t<decltype(entry)>;
  using Kind = typename Entry::Record;
  if constexpr (Entry::kMemberCount == 0) {
    if (auto unit = json::read_unit_variant(content); !unit) return std::unexpected(std::move(unit.error()));
    return EnclaveResponse(std::in_place_index<I>);
  } else {
    static const auto fields = wire::make_fields(entry.members);
    static const std::string prefix = std::string(kVariantPrefix) + std::string(entry.tag);
    auto value = json::read_variant<Kind>(content, fields, prefix);
    if (!value) return std::unexpected(std::move(value.error()));
    return EnclaveResponse(std::in_place_index<I>, std::move(*value));
  }
}

template <std::size_t... I>
constexpr auto kind_readers(std::index_sequence<I...>) {
  return std::array<Result<EnclaveResponse> (*)(const Content&), sizeof...(I)>{&read_kind<I>...};
}
constexpr auto kKindReaders = kind_readers(wire::TableIndices<decltype(kResponseKinds)>{});

}  // namespace

Result<EnclaveResponse> parse_enclave_response(std::string_view line) {
  const json::TagRules rules{kResponseNames, kEnumExpected};
  auto tagged = json::read_tagged(line, rules);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return kKindReaders[tagged->variant](tagged->content);
}

std::string_view response_name(const EnclaveResponse& response) { return kResponseNames[response.index()]; }

}  // namespace hollistern::app
