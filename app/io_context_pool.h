#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/connection_placement.h"

namespace qel::app {

// The node's I/O threads: one io_context per thread, each run by exactly
// one thread, so every completion of a connection placed on a context runs
// on that context's thread instead of waking whichever thread is idle.
// Context 0 is the shared one (timers, relay client, store completions but
// those of single reads and writes, which go to the connection's strand,
// signals, listeners) and is run by the thread calling run_main(); the
// others are run by threads of their own. Connections are spread over the
// others (app/connection_placement.h: in turn, passing over threads kept
// busy), so a large message being parsed never holds up the relay checks and
// completions of every connection; with one thread, everything shares it.
//
// Threads: next() and stop() from any thread; the rest from the owner's.
// Lifetime: every object holding a socket, timer or strand of a context must
// go before the pool, or be reachable only from handlers still queued in a
// context (shut_down() destroys those handlers before any context is
// destroyed, so such handlers may free objects of another context).
class IoContextPool {
 public:
  // At least one context.
  explicit IoContextPool(std::uint32_t threads);
  ~IoContextPool();
  IoContextPool(const IoContextPool&) = delete;
  IoContextPool& operator=(const IoContextPool&) = delete;

  boost::asio::io_context& main();
  // The context for the next connection: one of all but the main one, as
  // ConnectionPlacement chooses (the main one when it is alone).
  boost::asio::io_context& next();
  std::size_t size() const { return contexts_.size(); }

  // Starts a thread running app::run_io_loop for every context but the
  // main one. Call once. Every context keeps running while idle until stop().
  void start_threads(std::ostream& err);
  // Runs the main context on the calling thread until it is stopped.
  void run_main(std::ostream& err);
  // Stops every context; their threads return from run_io_loop. Idempotent.
  void stop();
  // Waits for the threads start_threads() made. Call after stop().
  void join();
  // Stops and joins, then shuts every context down, destroying the
  // handlers still queued in it unrun: call while everything those handlers
  // can reach still stands (a pending relay check's completion finishes its
  // request into the loggers). The contexts themselves go only with the
  // pool, so a handler may free objects of another context. Idempotent (the
  // destructor calls it); what is queued later is destroyed with the pool.
  void shut_down();

 private:
  class Context;
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<Context>> contexts_;
  // Keep each context's run() from returning while it has nothing to do
  // (a connection context before its first connection).
  std::vector<WorkGuard> idle_guards_;
  std::vector<std::jthread> threads_;
  // The kernel's ids of the connection contexts' threads, each set by the
  // thread itself as it starts (0 before: that thread is never passed over).
  std::vector<std::atomic<pid_t>> thread_ids_;
  ConnectionPlacement placement_;
};

}  // namespace qel::app
