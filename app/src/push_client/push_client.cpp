// The push client's members, the hand-over of decisions to the connection task, the adoption of a
// registration and the status rule that the page and the bridge share.
#include "push_client/push_client.h"

#include <algorithm>
#include <utility>

#include "hollistern/log.h"
#include "push_client/connection_loop.h"
#include "push_client/registration.h"

namespace hollistern::app::push_client {
namespace {

// Holds the user's decisions and queues them for the connection task, which works on the same
// config, state and pending list through the pointers in shares_. A decision goes from
// send_approval into approval_statuses_, then through send_command onto the channel that
// open_command_channel installed. start() makes sure a registration is adopted, finishes the
// earlier task and spawns the next one with a new channel. request_status combines the pending
// list with the recorded decisions into one answer.
std::uint64_t unix_seconds(const Clock& clock) { return clock.unix_millis() / 1000; }

const Logger kLog("[PushClient] ");

}  // namespace

// The view must not point into an entry of this same list: erasing moves entries about while the
// comparison still reads the id.
void remove_pending_requests(PendingRequests& pending, std::string_view request_id) {
  pending.write([request_id](std::vector<PushRequest>& requests) {
    std::erase_if(requests, [request_id](const PushRequest& r) { return r.request_id == request_id; });
  });
}

// Each share is allocated here, so the other methods dereference the pointers without a null
// check. The initializers must follow the order in which ConnectionShares declares its members.
PushClient::PushClient(const Clock& clock, PushService service)
    : clock_(clock),
      service_(std::move(service)),
      shares_{std::make_shared<RwLocked<std::optional<PushConfig>>>(),
              std::make_shared<RwLocked<ConnectionState>>(ConnectionState::Disconnected),
              std::make_shared<PendingRequests>(), std::make_shared<std::atomic<std::uint32_t>>(0),
              std::make_shared<RwLocked<std::optional<SecretString>>>()} {}

// Defined here because deleting through the unique_ptr needs the complete ConnectionTask, which
// the header only forward-declares. As the last member, task_ is destroyed first, while the shares
// and the sender still exist.
PushClient::~PushClient() = default;  // the task's destructor ends it

ConnectionState PushClient::get_state() const { return shares_.connection_state->get(); }

std::optional<PushConfig> PushClient::get_config() const { return shares_.config->get(); }

std::vector<PushRequest> PushClient::get_pending_requests() const { return shares_.pending_requests->get(); }

void PushClient::add_pending_request(PushRequest request) {
  shares_.pending_requests->write(
      [&request](std::vector<PushRequest>& requests) { requests.push_back(std::move(request)); });
}

void PushClient::add_local_request(PushRequest request) {
  // The id is noted before the move below empties `request`, and before the request shows up in
  // the pending list.
  local_requests_.write([&request](std::set<std::string, std::less<>>& ids) { ids.insert(request.request_id); });
  add_pending_request(std::move(request));
}

std::optional<bool> PushClient::get_approval_status(std::string_view request_id) const {
  return approval_statuses_.read([request_id](const Table<bool>& statuses) -> std::optional<bool> {
    const auto found = statuses.find(request_id);
    if (found == statuses.end()) return std::nullopt;
    return found->second;
  });
}

// The result has two layers: an empty optional means no channel was ever opened, an error inside
// it means the send failed. Callers must test the outer layer first.
std::optional<Status> PushClient::send_command(PushClientCommand command) {
  if (!command_tx_) return std::nullopt;
  // A second handle, so that the wait for room needs nothing of the client but its lock.
  const CommandSender sender = *command_tx_;
  return sender.send(std::move(command));
}

Status PushClient::send_approval(std::string_view request_id, bool approved) {
  // Recorded before anything here can take the request off the pending list, so its status passes
  // from Pending to the decision without reading Expired in between.
  approval_statuses_.write(
      [&](Table<bool>& statuses) { statuses.insert_or_assign(std::string(request_id), approved); });
  // The id is looked up and not taken out, so a repeated decision on a local request follows the
  // same path.
  const bool local = local_requests_.read(
      [request_id](const std::set<std::string, std::less<>>& ids) { return ids.contains(request_id); });
  // A local request is the user's alone to decide: it must not wait for the service, which may be
  // unreachable for as long as the application runs.
  if (local) remove_pending_requests(*shares_.pending_requests, request_id);
  // Local decisions are queued as well. The id is copied because the queued command can outlive
  // the borrowed view.
  auto sent = send_command(push_command::Approval{std::string(request_id), approved});
  if (!sent) {
    // No connection was ever started: nobody will answer the service and take the request out.
    remove_pending_requests(*shares_.pending_requests, request_id);
    return {};
  }
  if (!*sent) return fail(std::string(kSendApprovalFailed), std::move(sent->error()));
  return {};
}

// Neither command_tx_ nor task_ is cleared here; the next start() replaces both.
Status PushClient::stop() {
  auto sent = send_command(push_command::Shutdown{});
  if (sent && !*sent) return fail(std::string(kSendShutdownFailed), std::move(sent->error()));
  return {};
}

void PushClient::store_totp_code(std::string request_id, SecretString code) {
  totp_codes_.write(
      [&](Table<SecretString>& codes) { codes.insert_or_assign(std::move(request_id), std::move(code)); });
}

std::optional<SecretString> PushClient::get_totp_code(std::string_view request_id) const {
  return totp_codes_.read([request_id](const Table<SecretString>& codes) -> std::optional<SecretString> {
    const auto found = codes.find(request_id);
    if (found == codes.end()) return std::nullopt;
    return found->second;
  });
}

Result<PushConfig> PushClient::register_device(std::optional<std::string> device_name) {
  auto stored = read_adoptable_config();
  if (!stored) return std::unexpected(std::move(stored.error()));
  // `stored` is the Result, `*stored` the optional inside it and `**stored` the record. The shared
  // config gets its copy before the record is moved out to the caller.
  if (*stored) {
    shares_.config->set(**stored);
    return std::move(**stored);
  }
  std::string name = device_name ? std::move(*device_name) : default_device_name();
  auto created = new_push_config(std::move(name), service_.endpoint, unix_seconds(clock_));
  if (!created) return created;
  // Saved first and adopted second, so a failed save cannot leave the client using a device id
  // that the key store does not hold.
  if (auto saved = save_push_config(*created); !saved) return std::unexpected(std::move(saved.error()));
  shares_.config->set(*created);
  return created;
}

Status PushClient::start() {
  // Adoption comes before the running task is touched, so a key store failure returns with that
  // task still in place.
  if (!shares_.config->get()) {
    if (auto adopted = register_device(std::nullopt); !adopted) return std::unexpected(std::move(adopted.error()));
  }
  std::deque<push_command::Approval> kept;
  if (task_) kept = task_->finish();
  auto task =
      ConnectionTask::spawn({shares_, app_handle_, &clock_, service_.pins, open_command_channel(), std::move(kept)});
  if (!task) return std::unexpected(std::move(task.error()));
  task_ = std::move(*task);
  return {};
}

CommandReceiver PushClient::open_command_channel() {
  auto [sender, receiver] = make_command_channel(kCommandChannelCapacity);
  command_tx_ = std::move(sender);
  // The explicit move is needed: a structured binding is not moved implicitly on return.
  return std::move(receiver);
}

void auto_start_push_client(SharedPushClient& shared, std::shared_ptr<AppEvents> events) {
  auto client = shared.lock();
  // Set before start(), which passes the current handle to the task it spawns.
  client->set_app_handle(std::move(events));
  if (auto adopted = client->register_device(std::nullopt); !adopted) {
    kLog.line(fmt::runtime(kRegistrationFailedLine), adopted.error().chain());
    return;
  }
  // The page shows the connection's state; a task that cannot start leaves it disconnected.
  if (auto started = client->start(); !started)
    kLog.line("Failed to start the push connection: {}", started.error().chain());
}

ApprovalStatus request_status(const PushClient& client, std::string_view request_id) {
  const std::vector<PushRequest> pending = client.get_pending_requests();
  // The list is asked first because a decision can exist while its request still waits. A service
  // request approved but not yet answered has `true` recorded and still reads Pending; once the
  // connection removes it, the same call gives Approved.
  if (std::ranges::any_of(pending, [request_id](const PushRequest& r) { return r.request_id == request_id; })) {
    return ApprovalStatus::Pending;
  }
  const std::optional<bool> decision = client.get_approval_status(request_id);
  if (!decision) return ApprovalStatus::Expired;
  return *decision ? ApprovalStatus::Approved : ApprovalStatus::Denied;
}

}  // namespace hollistern::app::push_client
