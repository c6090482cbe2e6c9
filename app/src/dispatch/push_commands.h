// The page's commands over the push client that need no push connection: a local approval request,
// the pending list, a request's status, the denial and the device's registration. None looks at the
// lock state or quarantine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dispatch/command.h"
#include "push_client/push_client.h"

namespace hollistern::app::dispatch {

// The new local request's id (push_client::trigger_local_push_request), or that operation's error.
Result<std::string> trigger_local_push_request(const Call& call, Text site, Text username, OptionalText ip_address,
                                               OptionalText user_agent, OptionalText location);
// Every pending request in arrival order, expired ones included; [] when none.
Result<std::vector<push_client::PushRequest>> get_pending_push_requests(const Call& call);
// "pending", "approved", "denied" or "expired" (also for an id never seen).
Result<std::string> get_push_approval_status(const Call& call, Text request_id);
// Records the denial, also for an id that is not pending, and takes the request out of the pending list.
Status deny_push_request(const Call& call, Text request_id);

// The device's registration as the page sees it: all six members, the token always "" (it keys the
// answers to the service; the page never needs it).
// Adopts the stored registration or makes, stores and adopts a new one named `device_name` (the
// default name when none is given), under the client's lock; the key store's text on failure.
Result<push_client::PushConfig> register_push_device(const Call& call, OptionalText device_name);
// Forgets the stored registration (none stored is fine); "Failed to delete push config from keyring"
// when the key store keeps it. The running client keeps its copy.
Status revoke_push_device(const Call& call);
// The stored registration, or null when none can be read; "Failed to deserialize push config" for a
// stored text that is not one. Takes no lock.
Result<std::optional<push_client::PushConfig>> get_push_device_config(const Call& call);

}  // namespace hollistern::app::dispatch
