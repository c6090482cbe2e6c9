// The page commands of the daemon's username registry, which gives each distinct username a one-byte
// id: register, remove, read it whole, merge duplicates, rebuild it from the site records, and list a
// site's usernames. The daemon's refusals come with the operation's own prefix.
#pragma once

#include "dispatch/command.h"
#include "enclave_client/response.h"

namespace hollistern::app::dispatch {

// The username's id: the one the registry holds, or a new one.
Result<std::uint8_t> register_username(const Call& call, Text username);
// The removed username, or nothing when the daemon held no such id.
Result<std::optional<std::string>> remove_username(const Call& call, U8 id);
// {"usernames": [[id, name], ...]}.
Result<UsernameRegistry> get_username_registry(const Call& call);
// {"duplicates_removed", "unique_usernames"}.
Result<response::DeduplicationComplete> deduplicate_usernames(const Call& call);
// {"usernames_added", "total_usernames"}.
Result<response::RegistryRebuilt> rebuild_username_registry(const Call& call);
// In the daemon's order.
Result<std::vector<std::string>> get_site_usernames(const Call& call, Text site);

}  // namespace hollistern::app::dispatch
