#pragma once

// A worker thread pool (the file, priority and work pools) whose jobs still
// queued when the node stops are destroyed when the node says, instead of
// with the pool: a store job's completion holds a request that is finished
// into the loggers, which must still stand then.

#include <cstddef>

#include <boost/asio/thread_pool.hpp>

namespace qel::app {

class JobPool : public boost::asio::thread_pool {
 public:
  explicit JobPool(std::size_t threads) : boost::asio::thread_pool(threads) {}

  // Destroys every job still queued, unrun. Call after stop() and join().
  // Idempotent; what is queued later is destroyed with the pool.
  void shut_down() { shutdown(); }
};

}  // namespace qel::app
