// Stream connections to a local (Unix domain) socket whose peer must be ourselves. The application
// reaches the daemon this way and the host reaches the application: a socket in a shared directory
// could be anyone's, so the peer's uid is checked before a single byte is exchanged.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include "hollistern/error.h"
#include "hollistern/unique_fd.h"

namespace hollistern::local_socket {

// A stream connection to the local socket at `path`, given up after `timeout` (a listener whose
// backlog is full makes connect wait). Fails with the system's reason, "socket path of {n} bytes does
// not fit a local socket address" or "no connection within {t}".
Result<UniqueFd> connect_socket(const std::filesystem::path& path, std::chrono::milliseconds timeout);

// Refuses a connection whose peer runs as another user. Fails with "peer runs as uid {n}".
Status verify_peer_is_us(const UniqueFd& fd);

// connect_socket, then verify_peer_is_us.
Result<UniqueFd> connect_local(const std::filesystem::path& path, std::chrono::milliseconds timeout);

}  // namespace hollistern::local_socket
