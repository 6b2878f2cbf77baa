#include "business/room_wait.h"

#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace qel::business {

namespace {

struct Waiting : std::enable_shared_from_this<Waiting> {
  Waiting(boost::asio::io_context& io, std::shared_ptr<SessionBudget> budget, std::uint64_t bytes,
          std::function<bool()> alive, std::function<void()> resume)
      : timer(io),
        budget(std::move(budget)),
        bytes(bytes),
        alive(std::move(alive)),
        resume(std::move(resume)),
        counted(this->budget->wait_for_node(bytes)) {}

  void do_wait() {
    timer.expires_after(RoomWait::kPollInterval);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->on_timer(ec);
    });
  }
  void on_timer(const boost::system::error_code& ec) {
    if (ec || !alive()) return;
    if (!budget->node_would_grant(bytes)) return do_wait();
    counted.reset();
    resume();
  }

  boost::asio::steady_timer timer;
  const std::shared_ptr<SessionBudget> budget;
  const std::uint64_t bytes;
  const std::function<bool()> alive;
  const std::function<void()> resume;
  std::unique_ptr<ClientBufferBudget::Wait> counted;
};

}  // namespace

void RoomWait::start(boost::asio::io_context& io, std::shared_ptr<SessionBudget> budget,
                     std::uint64_t bytes, std::function<bool()> alive,
                     std::function<void()> resume) {
  if (!budget) return resume();
  std::make_shared<Waiting>(io, std::move(budget), bytes, std::move(alive), std::move(resume))
      ->do_wait();
}

}  // namespace qel::business
