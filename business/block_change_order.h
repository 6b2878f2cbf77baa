#pragma once

// One connection's changes to a block reach the store in the order their
// requests arrived, however long each spends before its store call (a relay
// check, a body decoded off the connection's thread). Each change takes a
// turn when its request arrives; its store call starts only once every
// earlier turn on the same block has ended, and its turn ends when the store
// has answered. Changes to different blocks do not wait for each other.
//
// Every path by which a connection changes a block takes a turn on it: a
// write, a write batch's items, a signup's block, an append (its opening's
// read of the block's size too), an append batch and a peer's commit.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::business {

class BlockChangeOrder {
 public:
  class Turn;

  // `node_stopped`, when given, is set once the node stops (its threads
  // joined, its store and pools about to go): a turn that ends from then on
  // starts no further change, and lets go of those waiting behind it.
  explicit BlockChangeOrder(std::shared_ptr<const std::atomic<bool>> node_stopped = nullptr)
      : lines_(std::make_shared<Lines>(std::move(node_stopped))) {}
  BlockChangeOrder(const BlockChangeOrder&) = delete;
  BlockChangeOrder& operator=(const BlockChangeOrder&) = delete;

  // The next turn on `block_id`, behind every turn taken on it before and
  // not yet ended. Call in the order the requests arrived (the connection's
  // strand). The turn keeps what it needs alive on its own.
  std::shared_ptr<Turn> take(const std::string& block_id);

  // Blocks with turns not yet ended (for tests).
  std::size_t busy_blocks() const;

 private:
  struct Slot {
    std::uint64_t number = 0;
    bool ended = false;
    bool started = false;
    std::function<void()> start;
  };
  struct Lines {
    explicit Lines(std::shared_ptr<const std::atomic<bool>> stopped)
        : node_stopped(std::move(stopped)) {}
    bool stopped() const { return node_stopped && node_stopped->load(); }

    const std::shared_ptr<const std::atomic<bool>> node_stopped;
    mutable telemetry::Mutex mutex;
    std::unordered_map<std::string, std::deque<Slot>> by_block GUARDED_BY(mutex);
    std::uint64_t next_number GUARDED_BY(mutex) = 0;
  };

  const std::shared_ptr<Lines> lines_;
};

// Turns of one change over several blocks, by block id.
using BlockTurns = std::unordered_map<std::string, std::shared_ptr<BlockChangeOrder::Turn>>;

class BlockChangeOrder::Turn : public std::enable_shared_from_this<Turn> {
 public:
  Turn(std::shared_ptr<Lines> lines, std::string block_id, std::uint64_t number)
      : lines_(std::move(lines)), block_id_(std::move(block_id)), number_(number) {}
  ~Turn() { end(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Runs `start` once every earlier turn on the block has ended: before
  // returning when none is left, else on the thread that ends the last of
  // them, inside its end(). Call at most once; nothing runs if this turn
  // ends first. `start` must not throw.
  void when_first(std::function<void()> start);
  // Ends the turn: the next one on the block may start (none once the node
  // has stopped: its start is let go, which ends its turn too). Any thread;
  // once counts, and the destructor ends a turn not ended before.
  void end();

  // The store call of a change in its turn: runs `store_call` as
  // when_first does, handing it this turn, whose ending() wraps the
  // store's callback. If `store_call` throws, the exception is logged under
  // `what` (run_guarded, pool_job.h), the turn ends and `failed` runs.
  void run(const char* what, std::function<void(Turn&)> store_call,
           std::function<void()> failed);
  // `callback` preceded by the end of this turn: given to the store, the
  // next change to the block starts once the store has answered this one.
  template <typename Callback>
  auto ending(Callback callback) {
    return [turn = shared_from_this(), callback = std::move(callback)](auto&&... result) mutable {
      turn->end();
      callback(std::forward<decltype(result)>(result)...);
    };
  }

 private:
  const std::shared_ptr<Lines> lines_;
  const std::string block_id_;
  const std::uint64_t number_;
};

}  // namespace qel::business
