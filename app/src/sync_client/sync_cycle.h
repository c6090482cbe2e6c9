// The sync cycle: log in to the portal with the portal passkey (the daemon signs the portal's
// challenge), upload the daemon's documents, download every document the portal holds, page by page,
// and hand them to the daemon. It runs from the start-up task, 2 s after every start when the daemon
// holds a credential id, and from the command sync_now. One cycle runs at a time; the enclave
// client's lock is taken around single daemon calls only, never across a portal request.
#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include "dispatch/runtime.h"
#include "enclave_client/shared_client.h"
#include "hollistern/error.h"
#include "sync_client/portal.h"
#include "sync_client/sync_state.h"

namespace hollistern::app::sync_client {

// Where a cycle ended; the two entry points word and record each step's failure their own way.
enum class CycleStep {
  EnclaveLock,  // the enclave client's lock is poisoned
  Tokens,  // the daemon could not give its portal tokens
  NoCredential,  // the daemon holds no credential id
  Challenge,  // the portal's passkey challenge
  CredentialId,  // the stored credential id is no hexadecimal text
  Sign,  // the daemon's signature over the challenge
  Assertion,  // the signing reply lacks its signature or authenticator data
  Login,  // the portal's passkey login
  LocalDocuments,  // the daemon's documents for upload
  Push,
  Pull,
  Apply,  // the daemon refused the pulled documents
};

struct CycleFailure {
  CycleStep step;
  Error error;
};

// A long pull stops after this many full pages; a portal that keeps answering full pages with the
// same documents must not hold the cycle forever.
inline constexpr int kMaxPullPages = 100;
// How long after start the start-up cycle waits, so that the daemon's own start comes first.
inline constexpr std::chrono::milliseconds kStartupSyncDelay{2000};

// One cycle under `cycle`'s ticket: the time it completed, or where and why it stopped. Records
// nothing; stores the new access token only while the ticket is current. The caller holds its turn.
std::expected<WallTime, CycleFailure> run_sync_cycle(SharedEnclaveClient& enclave, SyncManagerState& state,
                                                     const Portal& portal, const CycleTicket& cycle);

// The command sync_now: waits for its turn (pending meanwhile), runs one cycle and answers the
// status. Fails with "Lock error: {}", "Failed to get sync tokens: {}", "Invalid credential ID: {}",
// "Failed to sign challenge: {}" and the assertion's parse texts; records and answers the other
// failures. A disconnect during the wait or the cycle wins: the answer is the "Not connected to
// portal" status and nothing is recorded.
Result<SyncStatus> sync_now(SharedEnclaveClient& enclave, SyncManagerState& state, const Portal& portal);

// The start-up task's work: at most one cycle when the daemon holds a credential id, its failure
// recorded in the failure's own text.
void run_startup_sync(SharedEnclaveClient& enclave, SyncManagerState& state, const Portal& portal);

// Schedules run_startup_sync on `runtime` after `delay`, on the configured portal; returns at once.
void start_startup_sync(dispatch::TaskRunner& runtime, std::shared_ptr<SharedEnclaveClient> enclave,
                        std::shared_ptr<SyncManagerState> state, std::chrono::milliseconds delay = kStartupSyncDelay);

}  // namespace hollistern::app::sync_client
