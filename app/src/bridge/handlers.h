// The handler of every bridge request: one overload per request kind, chosen by one visit. Each
// returns the one reply the connection sends; "auth" after authentication has none.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>

#include "bridge/messages.h"
#include "bridge/server.h"
#include "hollistern/error.h"

namespace hollistern::app::bridge {

// What a handler sees: the connection's counts of the shared handles, the worker pool, and whether
// the connection's peer has gone away (set by the connection loop, read on the connection's strand),
// so that a handler waiting for the user can stop when nobody is left to answer.
struct HandlerContext {
  const BridgeHandles& handles;
  boost::asio::thread_pool& workers;
  const bool& peer_gone;
};

// The reply to `message`, nothing for "auth", or an error that ends the connection without a reply.
// A handler may take a secret out of `message` and wipe the message's copy.
boost::asio::awaitable<Result<std::optional<IpcResponse>>> dispatch(const HandlerContext& context, IpcMessage& message);

}  // namespace hollistern::app::bridge
