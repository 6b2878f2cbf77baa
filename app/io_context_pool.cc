#include "app/io_context_pool.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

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

// The time thread `tid` of this process has spent on a core or waiting in
// line for one: the scheduler's own account. CPU time alone would read a
// thread that never sleeps as idle when the machine's cores are all taken.
std::optional<std::chrono::nanoseconds> thread_busy_time(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  std::uint64_t running = 0;
  std::uint64_t waiting = 0;
  if (!(stat >> running >> waiting)) return std::nullopt;
  return std::chrono::nanoseconds(running + waiting);
}

}  // namespace

IoContextPool::IoContextPool(std::uint32_t threads)
    : thread_ids_(std::max<std::uint32_t>(threads, 1) - 1),
      placement_(std::max<std::uint32_t>(threads, 2) - 1,
                 {[] { return ConnectionPlacement::Clock::now(); },
                  [this](std::size_t index) -> std::optional<std::chrono::nanoseconds> {
                    if (index >= thread_ids_.size()) return std::nullopt;
                    const pid_t tid = thread_ids_[index].load(std::memory_order_acquire);
                    if (tid == 0) return std::nullopt;
                    return thread_busy_time(tid);
                  }}) {
  const std::uint32_t count = std::max<std::uint32_t>(threads, 1);
  for (std::uint32_t i = 0; i < count; ++i) contexts_.push_back(std::make_unique<Context>());
  for (auto& context : contexts_) idle_guards_.push_back(boost::asio::make_work_guard(*context));
}

IoContextPool::~IoContextPool() {
  shut_down();
  contexts_.clear();
}

boost::asio::io_context& IoContextPool::main() { return *contexts_.front(); }

boost::asio::io_context& IoContextPool::next() {
  if (contexts_.size() == 1) return main();
  return *contexts_[1 + placement_.next()];
}

void IoContextPool::start_threads(std::ostream& err) {
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads_.emplace_back([context = contexts_[i].get(), &err, &id = thread_ids_[i - 1]] {
      id.store(::gettid(), std::memory_order_release);
      run_io_loop(*context, err);
    });
  }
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

void IoContextPool::shut_down() {
  stop();
  join();
  idle_guards_.clear();
  for (auto& context : contexts_) context->shutdown();
}

}  // namespace qel::app
