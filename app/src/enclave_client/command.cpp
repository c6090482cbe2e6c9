// The command writer: every command struct lists its members in wire order, and the shared tagged
// writer turns whichever command it is given into its line.
#include "enclave_client/command.h"

#include "hollistern/json.h"
#include "hollistern/json_codec.h"

namespace hollistern::app {

SecretString write_enclave_command_json(const EnclaveCommand& command) {
  json::Writer w;
  json::write_tagged(w, command);
  return w.take();
}

std::string_view command_name(const EnclaveCommand& command) { return json::tag_name(command); }

}  // namespace hollistern::app
