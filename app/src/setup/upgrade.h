// The silent upgrade: brings an installation made by another release up to this one without the
// wizard, keeping the extension ids that the user entered earlier.
#pragma once

#include "hollistern/error.h"
#include "setup/native_host.h"

namespace hollistern::app::setup {

// Installs the host again (its error is the answer, nothing else happens then), rewrites every
// existing manifest from which an extension id can be read so that it points at that host (a
// manifest that cannot be read, holds no id, or whose id fails the check is left as it was), then
// marks the set-up complete.
Status silent_setup_upgrade(const HostSources& sources);

}  // namespace hollistern::app::setup
