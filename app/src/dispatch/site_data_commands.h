// The page's site metadata and single-sign-on commands: each the front of one enclave-client operation,
// the site and origin texts passed on unchanged.
#pragma once

#include "dispatch/command.h"

namespace hollistern::app::dispatch {

// "Failed to get metadata: No metadata found for site: {site}" for a site without a record.
Result<SiteMetadata> get_site_metadata(const Call& call, Text site);
// Replaces the record's rules and usernames; the daemon keeps the site's TOTP configurations and password
// counters.
Status set_site_metadata(const Call& call, Text site, SiteMetadata metadata);
Status delete_site_metadata(const Call& call, Text site);

// The provider, or null when the origin has no association.
Result<std::optional<std::string>> get_sso_association(const Call& call, Text origin);
Status set_sso_association(const Call& call, Text origin, Text provider);
Status clear_sso_association(const Call& call, Text origin);

}  // namespace hollistern::app::dispatch
