// Running blocking work (the enclave client, Argon2, the key store, notifications) off the bridge's
// I/O threads: the work goes to a worker pool and the connection's coroutine resumes on its own
// executor with the result.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace hollistern::app::bridge {

// `work()` on a thread of `pool`; the caller's coroutine waits without holding its I/O thread and
// resumes on its own executor. `work` must not throw.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_worker(boost::asio::thread_pool& pool, F work) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      pool.get_executor(), [work = std::move(work)]() mutable -> asio::awaitable<R> { co_return work(); },
      asio::use_awaitable);
}

}  // namespace hollistern::app::bridge
