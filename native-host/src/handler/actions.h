// The arms of handle_request, one overload per action, grouped by what they serve: the extension's
// data (data_actions.cpp), sync bookkeeping (sync_actions.cpp), browser sessions
// (session_actions.cpp) and the requests for the desktop application (forwarded_actions.cpp).
#pragma once

#include "handler/handler.h"

namespace hollistern::host {

// The request's type alone picks the arm, so a new action needs an overload of its own here.
// Requests come by value because many arms move the fields out; a caller that still needs a field
// has to keep a copy.
Response handle(request::StoreConfig request, HostState& state);
Response handle(request::RetrieveConfig request, HostState& state);
Response handle(request::DeleteConfig request, HostState& state);
// Stores the decoded bytes and saves the tracker as it stands: unlike StoreConfig, which marks the
// configuration dirty, this arm marks nothing.
Response handle(request::StoreSites request, HostState& state);
// When nothing is stored the reply is a success without data, so an empty store differs from a
// failed read.
Response handle(request::RetrieveSites request, HostState& state);
Response handle(request::DeleteSites request, HostState& state);
// Replaces the tracker in memory with a new one and does not save it. The reply is a success even
// when deletions failed; the flags and the "errors" array tell what happened.
Response handle(request::PurgeAll request, HostState& state);

Response handle(request::StoreSyncTracker request, HostState& state);
Response handle(request::RetrieveSyncTracker request, HostState& state);
Response handle(request::GetSyncMetadata request, HostState& state);
Response handle(request::MarkConfigDirty request, HostState& state);
Response handle(request::MarkSiteDirty request, HostState& state);
Response handle(request::MarkSiteDeleted request, HostState& state);
Response handle(request::ClearSyncFlags request, HostState& state);

Response handle(request::EstablishSession request, HostState& state);
Response handle(request::ValidateSession request, HostState& state);
Response handle(request::GetSession request, HostState& state);
Response handle(request::RemoveSession request, HostState& state);

// From here to the end of the list the arms leave `state` untouched: they neither read nor save
// the sync tracker.
Response handle(request::GeneratePasswordIpc request, HostState& state);
Response handle(request::UnlockSession request, HostState& state);
Response handle(request::SubmitTotp request, HostState& state);
Response handle(request::GetSiteUsernamesIpc request, HostState& state);
Response handle(request::GetSiteMetadataIpc request, HostState& state);
Response handle(request::HasTotpConfig request, HostState& state);
Response handle(request::GetTotpCode request, HostState& state);
Response handle(request::GetSsoCredentials request, HostState& state);
Response handle(request::TriggerLocalPushRequest request, HostState& state);
Response handle(request::CreatePasskey request, HostState& state);
Response handle(request::SignPasskeyChallenge request, HostState& state);
Response handle(request::GetPasskeysForRp request, HostState& state);
Response handle(request::GetActivePasskeyForRp request, HostState& state);
Response handle(request::SetActivePasskeyForRp request, HostState& state);
Response handle(request::ShowAuthenticator request, HostState& state);
Response handle(request::GetSigningPublicKey request, HostState& state);

// A JSON object of `members`, for reply data (the envelope writer sorts its keys).
json::Value data_object(json::Object members);

}  // namespace hollistern::host
