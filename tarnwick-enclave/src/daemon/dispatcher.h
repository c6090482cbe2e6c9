// The daemon's command dispatcher: runs one parsed command against the shared storage and builds
// exactly one reply. It never fails and never ends a connection; every failure is an Error reply.
#pragma once

#include "storage/enclave_storage.h"
#include "types/command.h"
#include "types/response.h"

namespace hollistern::enclave {

// Synchronous; takes the storage's locks only through the operations it calls.
EnclaveResponse dispatch_command(EnclaveCommand command, EnclaveStorage& storage);

// False only for the commands whose handlers work on memory alone: no key store, file, TPM, Argon2id
// or image codec, and only storage locks that no handler holds across such a call. The daemon
// answers those on its I/O thread and every command that may block on its pool for blocking work.
// A command not listed as working on memory alone counts as one that may block.
bool may_block(const EnclaveCommand& command);

}  // namespace hollistern::enclave
