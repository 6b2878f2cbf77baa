#pragma once

// A yielding ask that the node's buffered budget refused, waiting for room:
// counted among its client's demands meanwhile (so clients over their
// shares make way for it), and resumed once the budget would grant it. It
// holds no thread: a timer looks again every kPollInterval.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "business/session_budget.h"

namespace qel::business {

class RoomWait {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{50};

  // Runs `resume` on an `io` thread once `budget` would grant `bytes`, or
  // gives up (dropping `resume` there) once `alive` says false. `alive` and
  // `resume` run on that thread; whatever they hold lives until then.
  static void start(boost::asio::io_context& io, std::shared_ptr<SessionBudget> budget,
                    std::uint64_t bytes, std::function<bool()> alive,
                    std::function<void()> resume);
};

}  // namespace qel::business
