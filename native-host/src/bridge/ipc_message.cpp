// The host's message writer: the shared tagged writer over the messages' member lists.
#include "bridge/ipc_message.h"

namespace hollistern::host {

std::string write_ipc_message(const IpcMessage& message) {
  json::Writer w;
  json::write_tagged(w, message);
  return std::string(w.text().view());
}

}  // namespace hollistern::host
