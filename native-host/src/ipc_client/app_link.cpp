// Without a bridge client every liveness check fails, and each caller takes its not-running path.
#include "ipc_client/app_link.h"

#include <string>

#include "startup/host_log.h"

namespace hollistern::host::app_link {

Response not_running() { return Response::failure(std::string(kNotRunningText)); }

bool send_totp_established(std::string_view, std::string_view, std::string_view, std::string_view) {
  kNativeHostLine.write("Desktop app not running, using browser modal");
  return false;
}

}  // namespace hollistern::host::app_link
