// The passkey request manager: the request table with its expiry and sweep, and the active choices.
#include "passkey_manager/passkey_manager.h"

#include <algorithm>
#include <utility>

#include "hollistern/codec.h"

namespace hollistern::app::passkey_manager {
namespace {

// The expiry second itself still counts as good: with `expires_at` 100 a pending request is valid
// at 100 and overdue at 101. Finished requests are never overdue.
bool overdue(const PasskeyRequestState& state, std::uint64_t now) {
  return state.status == PasskeyRequestStatus::Pending && state.request.expires_at < now;
}

// The status as every operation sees it: a pending request past its expiry counts as expired.
PasskeyRequestStatus effective_status(const PasskeyRequestState& state, std::uint64_t now) {
  return overdue(state, now) ? PasskeyRequestStatus::Expired : state.status;
}

}  // namespace

PasskeyRequestManager::PasskeyRequestManager(const Clock& clock) : clock_(clock) {}

// Whole seconds, rounded down: 1999 ms gives 1.
std::uint64_t PasskeyRequestManager::unix_seconds() const { return clock_.unix_millis() / 1000; }

// Changes statuses and erases entries, so the caller must hold `requests_mutex_` exclusively; a
// shared lock is not enough.
void PasskeyRequestManager::sweep(std::uint64_t now) {
  // Statuses and retention change only from one second to the next: one pass a second is enough,
  // however many requests arrive in it.
  if (swept_at_ == now) return;
  swept_at_ = now;
  for (auto& [id, state] : requests_) {
    if (!overdue(state, now)) continue;
    state.status = PasskeyRequestStatus::Expired;
    // Its life ended with the last second it was still good in.
    state.finished_at = state.request.expires_at;
  }
  // Runs after the expiry pass, so a request found long overdue can be expired and erased in the
  // same sweep. Entries without a finish time, the pending ones, are kept.
  std::erase_if(requests_, [now](const auto& entry) {
    const auto& finished_at = entry.second.finished_at;
    return finished_at && now >= *finished_at + kFinishedRetentionSeconds;
  });
}

// Common end of both create functions: sets the id and both times over whatever the caller left
// there, then stores the request as pending. When no id can be made, the error is returned and the
// table stays untouched.
Result<std::string> PasskeyRequestManager::insert(PasskeyRequest request) {
  auto id = codec::random_uuid();
  if (!id) return id;
  request.request_id = *id;
  const std::uint64_t now = unix_seconds();
  request.created_at = now;
  request.expires_at = now + kRequestLifetimeSeconds;
  std::unique_lock lock(requests_mutex_);
  // Each new request also clears out old ones, so the table shrinks even if nobody asks for
  // statuses.
  sweep(now);
  requests_.insert_or_assign(
      *id, PasskeyRequestState{std::move(request), PasskeyRequestStatus::Pending, std::nullopt, std::nullopt});
  return id;
}

Result<std::string> PasskeyRequestManager::create_passkey_request(std::string site, std::string rp_id,
                                                                  std::string username,
                                                                  std::optional<std::string> user_display_name,
                                                                  Bytes user_handle, Bytes challenge,
                                                                  std::optional<std::uint8_t> version) {
  PasskeyRequest request;
  request.request_type = PasskeyRequestType::Create;
  request.site = std::move(site);
  request.rp_id = std::move(rp_id);
  request.username = std::move(username);
  request.user_display_name = std::move(user_display_name);
  request.user_handle = std::move(user_handle);
  request.challenge = std::move(challenge);
  request.version = version;
  return insert(std::move(request));
}

Result<std::string> PasskeyRequestManager::create_authentication_request(std::string rp_id, std::string username,
                                                                         Bytes credential_id, Bytes challenge) {
  PasskeyRequest request;
  request.request_type = PasskeyRequestType::Sign;
  // Copied before the next line moves `rp_id` away; in the other order the site would be lost.
  request.site = rp_id;
  request.rp_id = std::move(rp_id);
  request.username = std::move(username);
  request.challenge = std::move(challenge);
  request.credential_id = std::move(credential_id);
  return insert(std::move(request));
}

// Returns copies, usable after the lock is released. The sweep first marks overdue requests as
// expired, so the stored status can be tested directly.
std::vector<PasskeyRequest> PasskeyRequestManager::get_pending_requests() {
  std::unique_lock lock(requests_mutex_);
  sweep(unix_seconds());
  std::vector<PasskeyRequest> pending;
  for (const auto& [id, state] : requests_) {
    if (state.status == PasskeyRequestStatus::Pending) pending.push_back(state.request);
  }
  return pending;
}

// Works without a sweep: the effective status refuses an overdue request even while its stored
// status is still pending. False covers an unknown id as well as a request already finished, and a
// second approval leaves the first result in place.
bool PasskeyRequestManager::approve_request(std::string_view request_id, json::Value result) {
  std::unique_lock lock(requests_mutex_);
  const std::uint64_t now = unix_seconds();
  auto at = requests_.find(request_id);
  if (at == requests_.end() || effective_status(at->second, now) != PasskeyRequestStatus::Pending) return false;
  at->second.status = PasskeyRequestStatus::Approved;
  at->second.result = std::move(result);
  at->second.finished_at = now;
  return true;
}

Status PasskeyRequestManager::deny_request(std::string_view request_id) {
  std::unique_lock lock(requests_mutex_);
  const std::uint64_t now = unix_seconds();
  auto at = requests_.find(request_id);
  if (at == requests_.end()) return fail(std::string(kRequestNotFound));
  // A denial stands whatever the request was, except an approval: its passkey or signature is made
  // and the bridge may already be passing it on.
  const PasskeyRequestStatus status = effective_status(at->second, now);
  if (status == PasskeyRequestStatus::Approved) return {};
  // A finish time already set is kept, so denying a request again does not prolong its retention.
  // An overdue request no sweep has reached has none yet and gets the present time.
  if (status == PasskeyRequestStatus::Pending || !at->second.finished_at) at->second.finished_at = now;
  at->second.status = PasskeyRequestStatus::Denied;
  return {};
}

void PasskeyRequestManager::expire_request(std::string_view request_id) {
  std::unique_lock lock(requests_mutex_);
  const std::uint64_t now = unix_seconds();
  auto at = requests_.find(request_id);
  // The stored status is tested here, not the effective one, so an overdue request still marked
  // pending is expired too. Unknown and finished requests are left alone.
  if (at == requests_.end() || at->second.status != PasskeyRequestStatus::Pending) return;
  at->second.status = PasskeyRequestStatus::Expired;
  // Never later than the expiry, matching what the sweep records: with `expires_at` 100, a call at
  // 90 stores 90 and a call at 130 stores 100.
  at->second.finished_at = std::min(now, at->second.request.expires_at);
}

// Only reads, so a shared lock is enough. Without a sweep it can still return a request that has
// expired or outlived its retention.
std::optional<PasskeyRequest> PasskeyRequestManager::get_request(std::string_view request_id) const {
  std::shared_lock lock(requests_mutex_);
  auto at = requests_.find(request_id);
  if (at == requests_.end()) return std::nullopt;
  return at->second.request;
}

// Takes the exclusive lock although it only answers a question, because the sweep may change the
// table. Nothing is returned for an unknown id or one already erased after its retention.
std::optional<PasskeyRequestStatus> PasskeyRequestManager::get_request_status(std::string_view request_id) {
  std::unique_lock lock(requests_mutex_);
  sweep(unix_seconds());
  auto at = requests_.find(request_id);
  if (at == requests_.end()) return std::nullopt;
  return at->second.status;
}

std::optional<json::Value> PasskeyRequestManager::get_request_result(std::string_view request_id) const {
  std::shared_lock lock(requests_mutex_);
  auto at = requests_.find(request_id);
  if (at == requests_.end()) return std::nullopt;
  // Empty until approve_request stores a result, so the caller cannot tell an unknown id from a
  // request without one.
  return at->second.result;
}

// The active choices have their own mutex, independent of the request table. A new choice for the
// same `rp_id` replaces the old one.
void PasskeyRequestManager::set_active_passkey(std::string rp_id, Bytes credential_id) {
  std::unique_lock lock(active_mutex_);
  active_passkeys_.insert_or_assign(std::move(rp_id), std::move(credential_id));
}

std::optional<Bytes> PasskeyRequestManager::get_active_passkey(std::string_view rp_id) const {
  std::shared_lock lock(active_mutex_);
  auto at = active_passkeys_.find(rp_id);
  if (at == active_passkeys_.end()) return std::nullopt;
  return at->second;
}

// Matches by the credential's bytes, not by `rp_id`, so every entry holding it goes; no match
// changes nothing.
void PasskeyRequestManager::clear_active_passkey(std::span<const std::uint8_t> credential_id) {
  std::unique_lock lock(active_mutex_);
  std::erase_if(active_passkeys_, [&](const auto& entry) { return std::ranges::equal(entry.second, credential_id); });
}

// Counts finished requests too, until a sweep erases them.
std::size_t PasskeyRequestManager::request_count() const {
  std::shared_lock lock(requests_mutex_);
  return requests_.size();
}

}  // namespace hollistern::app::passkey_manager
