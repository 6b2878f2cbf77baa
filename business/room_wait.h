#pragma once

// A yielding ask that the node's buffered budget refused, waiting for room:
// counted among its client's demands meanwhile (so clients over their
// shares make way for it), and woken by the release that makes room for it
// (ClientBufferBudget::wait), or by its connection's end. It holds no
// thread: it is parked on a timer that never expires, whose cancellation
// wakes it.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "business/session_budget.h"

namespace qel::business {

class RoomWait {
 public:
  // Runs `resume` on an `io` thread once `budget` would grant `bytes` (the
  // room stays promised to it until `resume` returns), or gives up,
  // dropping `resume` there, when `alive` says false as it is woken: the
  // connection's end wakes it (SessionBudget::end_waits). Without a node
  // bound, `resume` runs at once, posted. `alive` and `resume` run on that
  // thread; whatever they hold lives until then.
  static void start(boost::asio::io_context& io, std::shared_ptr<SessionBudget> budget,
                    std::uint64_t bytes, std::function<bool()> alive,
                    std::function<void()> resume);
};

}  // namespace qel::business
