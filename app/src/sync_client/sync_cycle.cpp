// The sync cycle's steps as one short driver, and its two entry points with their tables of texts.
#include "sync_client/sync_cycle.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include "enclave_client/methods.h"
#include "hollistern/codec.h"
#include "hollistern/json_record.h"
#include "sync_client/passkey_reply.h"

namespace hollistern::app::sync_client {
namespace {

constexpr std::string_view kNoCredential = "No credential ID — not connected to portal";

std::unexpected<CycleFailure> stop(CycleStep step, Error error) {
  return std::unexpected(CycleFailure{step, std::move(error)});
}

// One daemon call under the enclave client's lock, taken just for it; its failure is `step`'s.
template <class Operation>
auto call_daemon(SharedEnclaveClient& enclave, CycleStep step, Operation&& operation)
    -> std::expected<typename std::invoke_result_t<Operation, EnclaveClient&>::value_type, CycleFailure> {
  auto guard = enclave.lock();
  if (!guard) return stop(CycleStep::EnclaveLock, guard.error());
  auto result = std::forward<Operation>(operation)(guard->client());
  if (!result) return stop(step, std::move(result.error()));
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Pulls every document above 0, page by page, each page handed to the daemon as it comes: the
// daemon's clock counts this device's writes only, so a later "since" would skip what other devices
// wrote earlier and pushed later.
std::expected<void, CycleFailure> pull_and_apply(SharedEnclaveClient& enclave, const Portal& portal,
                                                 const SecretString& token) {
  std::uint64_t since = 0;
  for (int page = 0; page < kMaxPullPages; ++page) {
    auto pulled = pull_documents(portal, token, since);
    if (!pulled) return stop(CycleStep::Pull, std::move(pulled.error()));
    const bool full = pulled->size() >= kPullLimit;
    for (const SyncDocument& document : *pulled) since = std::max(since, document.hlc_timestamp);
    if (!pulled->empty()) {
      // The counts of applied and skipped documents are the daemon's business; a skip is no failure.
      auto applied = call_daemon(enclave, CycleStep::Apply, [&](EnclaveClient& client) {
        return apply_sync_documents(client, std::move(*pulled));
      });
      if (!applied) return std::unexpected(std::move(applied.error()));
    }
    if (!full) break;
  }
  return {};
}

}  // namespace

std::expected<WallTime, CycleFailure> run_sync_cycle(SharedEnclaveClient& enclave, SyncManagerState& state,
                                                     const Portal& portal, const CycleTicket& cycle) {
  auto tokens =
      call_daemon(enclave, CycleStep::Tokens, [](EnclaveClient& client) { return get_sync_auth_tokens(client); });
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  if (!tokens->credential_id) return stop(CycleStep::NoCredential, Error(std::string(kNoCredential)));
  // A credential id names the passkey; it proves nothing on its own.
  const std::string credential_id(tokens->credential_id->view());

  auto challenge = portal_passkey_challenge(portal, credential_id);
  if (!challenge) return stop(CycleStep::Challenge, std::move(challenge.error()));
  auto credential_bytes = codec::hex_decode(credential_id);
  if (!credential_bytes) {
    return stop(CycleStep::CredentialId,
                Error(fmt::format("Invalid credential ID: {}", credential_bytes.error().message())));
  }
  auto host = portal_host(portal);
  if (!host) return stop(CycleStep::Challenge, std::move(host.error()));

  auto signed_reply = call_daemon(enclave, CycleStep::Sign, [&](EnclaveClient& client) {
    return sign_passkey_challenge(client, *credential_bytes, challenge->challenge, *host);
  });
  if (!signed_reply) return std::unexpected(std::move(signed_reply.error()));
  auto assertion = read_assertion(*signed_reply);
  if (!assertion) return stop(CycleStep::Assertion, std::move(assertion.error()));

  auto token = portal_passkey_login(portal, challenge->challenge_id, credential_id, assertion->authenticator_data,
                                    assertion->signature);
  if (!token) return stop(CycleStep::Login, std::move(token.error()));
  {
    auto guard = enclave.lock();
    if (!guard) return stop(CycleStep::EnclaveLock, guard.error());
    // A disconnect since the cycle began has the last word: its token must not come back.
    if (state.current(cycle)) {
      // The new token is a convenience only: every cycle logs in afresh, so a failed store costs nothing.
      (void)set_sync_auth_token(guard->client(), token->view(), credential_id);
    }
  }

  auto local = call_daemon(enclave, CycleStep::LocalDocuments,
                           [](EnclaveClient& client) { return get_sync_documents(client, {}); });
  if (!local) return std::unexpected(std::move(local.error()));
  if (!local->empty()) {
    if (auto pushed = push_documents(portal, *token, *local); !pushed) {
      return stop(CycleStep::Push, std::move(pushed.error()));
    }
  }
  if (auto pulled = pull_and_apply(enclave, portal, *token); !pulled) return std::unexpected(std::move(pulled.error()));
  return state.now();
}

// ---- sync_now ------------------------------------------------------------------------------------

namespace {

enum class Outcome { CommandFails, Recorded };

struct NowRow {
  CycleStep step;
  std::string_view text;  // "{}" the failure's own text; empty: the failure's text as it is
  Outcome outcome;
  bool logged_in;  // for a recorded failure
};

constexpr NowRow kNowRows[] = {
    {CycleStep::EnclaveLock, "Lock error: {}", Outcome::CommandFails, false},
    {CycleStep::Tokens, "Failed to get sync tokens: {}", Outcome::CommandFails, false},
    {CycleStep::Challenge, "Passkey challenge failed: {}", Outcome::Recorded, false},
    {CycleStep::CredentialId, "", Outcome::CommandFails, false},
    {CycleStep::Sign, "Failed to sign challenge: {}", Outcome::CommandFails, false},
    {CycleStep::Assertion, "", Outcome::CommandFails, false},
    {CycleStep::Login, "Passkey login failed: {}", Outcome::Recorded, false},
    {CycleStep::LocalDocuments, "Failed to get local sync documents: {}", Outcome::Recorded, true},
    {CycleStep::Push, "Push failed: {}", Outcome::Recorded, true},
    {CycleStep::Pull, "Pull failed: {}", Outcome::Recorded, true},
    {CycleStep::Apply, "Apply failed: {}", Outcome::Recorded, true},
};

const NowRow& now_row(CycleStep step) {
  for (const NowRow& row : kNowRows) {
    if (row.step == step) return row;
  }
  return kNowRows[0];  // NoCredential has a status of its own and never comes here
}

std::string worded(std::string_view text, const Error& error) {
  if (text.empty()) return error.message();
  return fmt::format(fmt::runtime(text), error.message());
}

SyncStatus not_connected() { return SyncStatus{false, std::nullopt, false, std::string(kNotConnected)}; }

// Counts the cycle as pending from entry until it is let go, on every path.
class CycleEntry {
 public:
  explicit CycleEntry(SyncManagerState& state) : state_(state), ticket_(state.enter()) {}
  ~CycleEntry() { state_.leave(ticket_); }
  CycleEntry(const CycleEntry&) = delete;
  CycleEntry& operator=(const CycleEntry&) = delete;
  const CycleTicket& ticket() const { return ticket_; }

 private:
  SyncManagerState& state_;
  CycleTicket ticket_;
};

}  // namespace

Result<SyncStatus> sync_now(SharedEnclaveClient& enclave, SyncManagerState& state, const Portal& portal) {
  std::optional<std::expected<WallTime, CycleFailure>> outcome;
  {
    CycleEntry entry(state);
    const auto turn = state.take_turn();
    if (!state.current(entry.ticket())) return not_connected();
    outcome = run_sync_cycle(enclave, state, portal, entry.ticket());
    if (!state.current(entry.ticket())) return not_connected();
    if (*outcome) {
      state.record_success(entry.ticket(), **outcome);
    } else if (outcome->error().step != CycleStep::NoCredential &&
               now_row(outcome->error().step).outcome == Outcome::Recorded) {
      state.record_failure(entry.ticket(), worded(now_row(outcome->error().step).text, outcome->error().error));
    }
  }
  // Left the cycle: another one may still wait, which keeps the status pending.
  if (*outcome) return SyncStatus{true, rfc3339(**outcome), state.pending(), std::nullopt};
  const CycleFailure& failure = outcome->error();
  if (failure.step == CycleStep::NoCredential) return not_connected();
  const NowRow& row = now_row(failure.step);
  const std::string text = worded(row.text, failure.error);
  if (row.outcome == Outcome::CommandFails) return fail(text);
  return SyncStatus{row.logged_in, state.last_synced_text(), state.pending(), text};
}

// ---- The start-up task -----------------------------------------------------------------------------

void run_startup_sync(SharedEnclaveClient& enclave, SyncManagerState& state, const Portal& portal) {
  {
    auto guard = enclave.lock();
    if (!guard) return;
    auto tokens = get_sync_auth_tokens(guard->client());
    if (!tokens || !tokens->credential_id) return;
  }
  CycleEntry entry(state);
  const auto turn = state.take_turn();
  if (!state.current(entry.ticket())) return;
  auto outcome = run_sync_cycle(enclave, state, portal, entry.ticket());
  if (outcome) {
    state.record_success(entry.ticket(), *outcome);
    return;
  }
  const CycleFailure& failure = outcome.error();
  state.record_failure(entry.ticket(), failure.step == CycleStep::EnclaveLock
                                           ? fmt::format("Lock: {}", failure.error.message())
                                           : failure.error.message());
}

void start_startup_sync(dispatch::TaskRunner& runtime, std::shared_ptr<SharedEnclaveClient> enclave,
                        std::shared_ptr<SyncManagerState> state, std::chrono::milliseconds delay) {
  runtime.post_after(delay, [enclave = std::move(enclave), state = std::move(state)] {
    run_startup_sync(*enclave, *state, configured_portal());
  });
}

}  // namespace hollistern::app::sync_client
