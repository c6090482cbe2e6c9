// The page's commands over the push client that need no push connection: a local approval request,
// the pending list, a request's status and the denial. None looks at the lock state or quarantine.
#pragma once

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

}  // namespace hollistern::app::dispatch
