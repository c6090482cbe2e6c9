// Work that may block, taken off the daemon's I/O thread: a coroutine on the I/O thread hands a
// call to the small pool of threads for blocking work and resumes on its own thread with the
// result, so the I/O thread keeps serving every other connection meanwhile.
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace hollistern::enclave {

using BlockingExecutor = boost::asio::thread_pool::executor_type;

// Runs `work()` on `pool` and resumes the awaiting coroutine on its own executor with what it
// returned. The coroutine's executor counts as busy until then, so its io_context does not run out
// of work meanwhile. `work` must not throw; its result is moved from thread to thread, never shared.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_on_pool(BlockingExecutor pool, Work work) {
  using Output = std::invoke_result_t<Work&>;
  namespace asio = boost::asio;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Output)>(
      [pool](auto handler, Work job) {
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(pool, [job = std::move(job), handler = std::move(handler), home = std::move(home)]() mutable {
          Output output = job();
          asio::post(home, [handler = std::move(handler), output = std::move(output)]() mutable {
            std::move(handler)(std::move(output));
          });
        });
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace hollistern::enclave
