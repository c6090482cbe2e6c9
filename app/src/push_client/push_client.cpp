// The push client's tables and the status rule that the page and the bridge share.
#include "push_client/push_client.h"

#include <algorithm>
#include <utility>

namespace hollistern::app::push_client {

PushClient::PushClient(const Clock& clock) : clock_(clock) {}

std::vector<PushRequest> PushClient::get_pending_requests() const {
  std::shared_lock lock(pending_mutex_);
  return pending_requests_;
}

void PushClient::add_pending_request(PushRequest request) {
  std::unique_lock lock(pending_mutex_);
  pending_requests_.push_back(std::move(request));
}

void PushClient::remove_pending_request(std::string_view request_id) {
  std::unique_lock lock(pending_mutex_);
  std::erase_if(pending_requests_, [request_id](const PushRequest& r) { return r.request_id == request_id; });
}

std::optional<bool> PushClient::get_approval_status(std::string_view request_id) const {
  std::shared_lock lock(statuses_mutex_);
  const auto found = approval_statuses_.find(request_id);
  if (found == approval_statuses_.end()) return std::nullopt;
  return found->second;
}

Status PushClient::send_approval(std::string_view request_id, bool approved) {
  {
    std::unique_lock lock(statuses_mutex_);
    approval_statuses_.insert_or_assign(std::string(request_id), approved);
  }
  // No connection task exists to answer the service and then take the request out, so it goes now.
  remove_pending_request(request_id);
  return {};
}

void PushClient::store_totp_code(std::string request_id, SecretString code) {
  std::unique_lock lock(codes_mutex_);
  totp_codes_.insert_or_assign(std::move(request_id), std::move(code));
}

std::optional<SecretString> PushClient::get_totp_code(std::string_view request_id) const {
  std::shared_lock lock(codes_mutex_);
  const auto found = totp_codes_.find(request_id);
  if (found == totp_codes_.end()) return std::nullopt;
  return found->second;
}

ApprovalStatus request_status(const PushClient& client, std::string_view request_id) {
  const std::vector<PushRequest> pending = client.get_pending_requests();
  if (std::ranges::any_of(pending, [request_id](const PushRequest& r) { return r.request_id == request_id; })) {
    return ApprovalStatus::Pending;
  }
  const std::optional<bool> decision = client.get_approval_status(request_id);
  if (!decision) return ApprovalStatus::Expired;
  return *decision ? ApprovalStatus::Approved : ApprovalStatus::Denied;
}

}  // namespace hollistern::app::push_client
