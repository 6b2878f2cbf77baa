#include "business/room_wait.h"

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace qel::business {

namespace {

// Everything of one wait runs on its strand: the park, the wake that
// cancels it and the resumption, so the wait's handle is set before any
// wake is looked at.
struct Waiting : std::enable_shared_from_this<Waiting> {
  Waiting(boost::asio::io_context& io, std::uint64_t bytes, std::function<bool()> alive,
          std::function<void()> resume)
      : strand(boost::asio::make_strand(io)),
        parked(strand),
        bytes(bytes),
        alive(std::move(alive)),
        resume(std::move(resume)) {}

  // The pending wait on `parked` owns the waiting; the budget holds only
  // a weak pointer to it, so nothing it holds keeps the budget alive in
  // turn.
  void do_park(SessionBudget& budget) {
    parked.expires_at(std::chrono::steady_clock::time_point::max());
    parked.async_wait([self = shared_from_this()](const boost::system::error_code&) {
      self->on_woken();
    });
    counted = budget.wait_for_node(bytes, [weak = weak_from_this(), strand = strand] {
      boost::asio::post(strand, [weak] {
        if (const auto self = weak.lock()) self->parked.cancel();
      });
    });
    if (!counted) parked.cancel();
  }

  void on_woken() {
    if (alive()) resume();
    // Let go after the resumption: its ask found the room still promised.
    counted.reset();
  }

  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::steady_timer parked;
  const std::uint64_t bytes;
  const std::function<bool()> alive;
  const std::function<void()> resume;
  std::unique_ptr<ClientBufferBudget::Wait> counted;
};

}  // namespace

void RoomWait::start(boost::asio::io_context& io, std::shared_ptr<SessionBudget> budget,
                     std::uint64_t bytes, std::function<bool()> alive,
                     std::function<void()> resume) {
  auto waiting = std::make_shared<Waiting>(io, bytes, std::move(alive), std::move(resume));
  boost::asio::post(waiting->strand, [waiting, budget = std::move(budget)] {
    if (!budget) return waiting->on_woken();
    waiting->do_park(*budget);
  });
}

}  // namespace qel::business
