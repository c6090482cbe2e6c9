// Work handed to the pool for blocking work: it runs on a pool thread, the coroutine resumes on its
// own thread with the result, and that thread goes on serving other work while the pool is busy.
#include "daemon/blocking_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>

namespace hollistern::enclave {
namespace {

namespace asio = boost::asio;

TEST(RunOnPool, RunsTheWorkOnThePoolAndResumesOnTheCallersThreadWhichKeepsServing) {
  asio::io_context io(1);
  asio::thread_pool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  std::thread::id io_thread;
  std::thread::id work_thread;
  std::thread::id resumed_on;
  std::string result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        io_thread = std::this_thread::get_id();
        // A move-only result, as the daemon's replies are in effect: moved across, never shared.
        auto output = co_await run_on_pool(pool.get_executor(), [&] {
          work_thread = std::this_thread::get_id();
          released.wait();
          return std::make_unique<std::string>("reply");
        });
        resumed_on = std::this_thread::get_id();
        result = *output;
      },
      asio::detached);
  // Runs on the I/O thread while the work above still waits: the wait does not hold it up.
  asio::post(io, [&] { release.set_value(); });

  io.run();  // returns once the coroutine has ended: the pool work kept the io_context busy
  pool.join();
  EXPECT_EQ(result, "reply");
  EXPECT_NE(work_thread, io_thread);
  EXPECT_EQ(resumed_on, io_thread);
}

}  // namespace
}  // namespace hollistern::enclave
