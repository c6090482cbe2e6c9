// The daemon's command dispatcher: runs one parsed command against the shared storage and builds
// exactly one reply. It never fails and never ends a connection; every failure is an Error reply.
#pragma once

#include "storage/enclave_storage.h"
#include "types/command.h"
#include "types/response.h"

namespace hollistern::enclave {

// Synchronous; takes the storage's locks only through the operations it calls.
EnclaveResponse dispatch_command(EnclaveCommand command, EnclaveStorage& storage);

}  // namespace hollistern::enclave
