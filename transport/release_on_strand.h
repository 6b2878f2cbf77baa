#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace qel::transport {

// A hold whose last copy, gone on any thread, runs `(owner->*on_release)()`
// on `strand`. `keep` (what keeps `owner` alive) lives as long as the hold
// and its posted call.
template <typename Owner>
std::shared_ptr<void> release_on_strand(boost::asio::any_io_executor strand,
                                        std::shared_ptr<void> keep, Owner* owner,
                                        void (Owner::*on_release)()) {
  struct Hold {
    boost::asio::any_io_executor strand;
    std::shared_ptr<void> keep;
    Owner* owner = nullptr;
    void (Owner::*on_release)() = nullptr;
    ~Hold() {
      boost::asio::post(strand, [keep = std::move(keep), owner = owner, call = on_release] {
        (owner->*call)();
      });
    }
  };
  // Filled in place: a moved-from Hold would post as well.
  auto hold = std::make_shared<Hold>();
  hold->strand = std::move(strand);
  hold->keep = std::move(keep);
  hold->owner = owner;
  hold->on_release = on_release;
  return hold;
}

}  // namespace qel::transport
