// The worker pools over Boost.Asio's thread pools and steady timers.
#include <utility>  // before Asio: Boost 1.74's headers rely on it

#include "dispatch/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace hollistern::app::dispatch {

struct WorkerPools::Pools {
  Pools(std::size_t general_workers, std::size_t enclave_workers)
      : general(general_workers), enclave(enclave_workers) {}
  boost::asio::thread_pool general;
  boost::asio::thread_pool enclave;
};

WorkerPools::WorkerPools(std::size_t general_workers, std::size_t enclave_workers)
    : pools_(std::make_unique<Pools>(general_workers, enclave_workers)) {}

WorkerPools::~WorkerPools() {
  pools_->general.stop();
  pools_->enclave.stop();
  pools_->general.join();
  pools_->enclave.join();
}

void WorkerPools::post(Pool pool, Task task) {
  auto& target = pool == Pool::Enclave ? pools_->enclave : pools_->general;
  boost::asio::post(target, std::move(task));
}

void WorkerPools::post_after(std::chrono::milliseconds delay, Task task) {
  auto timer = std::make_shared<boost::asio::steady_timer>(pools_->general, delay);
  // The handler keeps the timer alive until it has fired or been dropped with the pool.
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& error) mutable {
    if (!error) task();
  });
}

}  // namespace hollistern::app::dispatch
