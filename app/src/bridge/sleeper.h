// How a bridge handler that waits lets time pass without holding a thread: the bridge's own timer in
// the application, a hand-driven one in tests, so that minutes of waiting take no real time there.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace hollistern::app::bridge {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Resumes the caller on its own executor once `interval` has passed; the caller's thread serves
  // other connections meanwhile. Never fails.
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds interval) const = 0;
};

// The steady clock's timer on the caller's executor.
class TimerSleeper final : public Sleeper {
 public:
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds interval) const override {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor, interval);
    boost::system::error_code ignored;  // a timer cancelled at shutdown ends the sleep early; nothing waits on it then
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
};

}  // namespace hollistern::app::bridge
