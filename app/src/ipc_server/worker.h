// Running blocking work (the enclave client, Argon2, the key store, notifications) off the bridge's
// I/O threads: the work goes to a worker pool and the connection's coroutine resumes on its own
// executor with the result.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace hollistern::app::ipc_server {

// `work()` on a thread of `pool`; the caller's coroutine waits without holding its I/O thread.
// `work` must not throw.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_worker(boost::asio::thread_pool& pool, F work) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  const auto home = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&pool, home](auto handler, F job) {
        asio::post(pool, [home, handler = std::move(handler), job = std::move(job)]() mutable {
          R result = job();
          asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace hollistern::app::ipc_server
