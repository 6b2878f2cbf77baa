#include "app/io_context_pool.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <pthread.h>

#include "app/io_loop.h"

namespace qel::app {

// Lets the pool shut all contexts down before destroying any: a handler
// freed by one context's shutdown may own a session whose socket belongs
// to another, which must still exist then.
class IoContextPool::Context : public boost::asio::io_context {
 public:
  // One thread runs it: the scheduler can skip what many threads need.
  Context() : boost::asio::io_context(1) {}
  using boost::asio::io_context::shutdown;
};

namespace {

std::optional<std::chrono::nanoseconds> thread_cpu_time(clockid_t clock) {
  timespec used{};
  if (::clock_gettime(clock, &used) != 0) return std::nullopt;
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

}  // namespace

IoContextPool::IoContextPool(std::uint32_t threads)
    : placement_(std::max<std::uint32_t>(threads, 2) - 1,
                 {[] { return ConnectionPlacement::Clock::now(); },
                  [this](std::size_t index) -> std::optional<std::chrono::nanoseconds> {
                    if (!clocks_ready_.load(std::memory_order_acquire)) return std::nullopt;
                    if (!clocks_[index]) return std::nullopt;
                    return thread_cpu_time(*clocks_[index]);
                  }}) {
  const std::uint32_t count = std::max<std::uint32_t>(threads, 1);
  for (std::uint32_t i = 0; i < count; ++i) contexts_.push_back(std::make_unique<Context>());
  for (auto& context : contexts_) idle_guards_.push_back(boost::asio::make_work_guard(*context));
}

IoContextPool::~IoContextPool() {
  stop();
  join();
  idle_guards_.clear();
  for (auto& context : contexts_) context->shutdown();
  contexts_.clear();
}

boost::asio::io_context& IoContextPool::main() { return *contexts_.front(); }

boost::asio::io_context& IoContextPool::next() {
  if (contexts_.size() == 1) return main();
  return *contexts_[1 + placement_.next()];
}

void IoContextPool::start_threads(std::ostream& err) {
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads_.emplace_back([context = contexts_[i].get(), &err] { run_io_loop(*context, err); });
    clockid_t clock{};
    const bool known = ::pthread_getcpuclockid(threads_.back().native_handle(), &clock) == 0;
    clocks_.push_back(known ? std::optional<clockid_t>(clock) : std::nullopt);
  }
  if (!clocks_.empty()) clocks_ready_.store(true, std::memory_order_release);
}

void IoContextPool::run_main(std::ostream& err) { run_io_loop(main(), err); }

void IoContextPool::stop() {
  for (auto& context : contexts_) context->stop();
}

void IoContextPool::join() {
  for (std::jthread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace qel::app
