#include "business/block_change_order.h"

#include <algorithm>
#include <utility>

#include "business/pool_job.h"
#include "telemetry/mutex_lock.h"

namespace qel::business {

std::shared_ptr<BlockChangeOrder::Turn> BlockChangeOrder::take(const std::string& block_id) {
  std::uint64_t number = 0;
  {
    telemetry::MutexLock lock(lines_->mutex);
    number = lines_->next_number++;
    lines_->by_block[block_id].push_back(Slot{number, false, false, nullptr});
  }
  return std::make_shared<Turn>(lines_, block_id, number);
}

std::size_t BlockChangeOrder::busy_blocks() const {
  telemetry::MutexLock lock(lines_->mutex);
  return lines_->by_block.size();
}

void BlockChangeOrder::Turn::when_first(std::function<void()> start) {
  {
    telemetry::MutexLock lock(lines_->mutex);
    auto line = lines_->by_block.find(block_id_);
    if (line == lines_->by_block.end()) return;  // ended already
    std::deque<Slot>& slots = line->second;
    auto slot = std::find_if(slots.begin(), slots.end(),
                             [this](const Slot& s) { return s.number == number_; });
    if (slot == slots.end() || slot->ended || slot->started) return;
    if (slot != slots.begin()) {
      slot->start = std::move(start);
      return;
    }
    slot->started = true;
  }
  start();
}

void BlockChangeOrder::Turn::run(const char* what, std::function<void(Turn&)> store_call,
                                 std::function<void()> failed) {
  when_first([turn = shared_from_this(), what, store_call = std::move(store_call),
              failed = std::move(failed)] {
    run_guarded(
        what, [&] { store_call(*turn); },
        [&] {
          turn->end();
          failed();
        });
  });
}

void BlockChangeOrder::Turn::end() {
  std::function<void()> next;
  // A start that never ran may hold a turn: it is let go outside the lock.
  std::function<void()> dropped;
  std::function<void()> dropped_next;
  {
    telemetry::MutexLock lock(lines_->mutex);
    auto line = lines_->by_block.find(block_id_);
    if (line == lines_->by_block.end()) return;
    std::deque<Slot>& slots = line->second;
    auto slot = std::find_if(slots.begin(), slots.end(),
                             [this](const Slot& s) { return s.number == number_; });
    if (slot == slots.end() || slot->ended) return;
    slot->ended = true;
    dropped = std::move(slot->start);
    slot->start = nullptr;
    // A turn that ended before its own came (a refused request) is passed
    // over when the line reaches it.
    while (!slots.empty() && slots.front().ended) slots.pop_front();
    if (slots.empty()) {
      lines_->by_block.erase(line);
    } else if (!slots.front().started && slots.front().start) {
      // Once the node stops, the store and pools the next change would use
      // are going: its start is let go (below, outside the lock), and with
      // it the next change's turn.
      if (lines_->stopped()) {
        dropped_next = std::move(slots.front().start);
      } else {
        slots.front().started = true;
        next = std::move(slots.front().start);
      }
      slots.front().start = nullptr;
    }
  }
  // Outside the lock: the next change's store call may answer at once.
  if (next) next();
}

}  // namespace qel::business
