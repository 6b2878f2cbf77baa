#include "app/io_context_pool.h"

#include <algorithm>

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

IoContextPool::IoContextPool(std::uint32_t threads) {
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
  const std::uint64_t turn = next_.fetch_add(1, std::memory_order_relaxed);
  return *contexts_[1 + turn % (contexts_.size() - 1)];
}

void IoContextPool::start_threads(std::ostream& err) {
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads_.emplace_back([context = contexts_[i].get(), &err] { run_io_loop(*context, err); });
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

}  // namespace qel::app
