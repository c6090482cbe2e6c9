// The bridge's request handlers. A handler that needs blocking work hands it to the worker pool;
// the short steps (the session manager's flags) run on the connection's own thread.
#include "ipc_server/handlers.h"

#include <fmt/format.h>

#include <string>

namespace hollistern::app::ipc_server {
namespace {

namespace asio = boost::asio;
using Reply = Result<std::optional<IpcResponse>>;

// Requests whose handlers are not built into this version answer this, with the request's tag.
constexpr std::string_view kNotAvailableYet = "Not available yet";

Reply reply(IpcResponse response) { return std::optional<IpcResponse>(std::move(response)); }

// A second "auth" is dropped: no reply and no second token check.
asio::awaitable<Reply> handle(const HandlerContext&, const ipc_message::Auth&) {
  co_return std::optional<IpcResponse>{};
}

// The lock state and the seconds left before the automatic lock; changes nothing.
asio::awaitable<Reply> handle(const HandlerContext& context, const ipc_message::Ping&) {
  const session::SessionManager& session = *context.handles.session;
  co_return reply(ipc_response::Pong{.session_locked = !session.is_unlocked(),
                                     .time_until_lock = session.get_time_until_lock()});
}

template <class Message>
asio::awaitable<Reply> handle(const HandlerContext&, const Message&) {
  co_return reply(ipc_response::Error{fmt::format("{}: {}", kNotAvailableYet, Message::kTag)});
}

}  // namespace

asio::awaitable<Reply> dispatch(const HandlerContext& context, const IpcMessage& message) {
  co_return co_await std::visit([&context](const auto& request) { return handle(context, request); }, message);
}

}  // namespace hollistern::app::ipc_server
