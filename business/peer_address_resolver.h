#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "business/peer_trust_rule.h"

namespace qel::business {

// Keeps the addresses of the peer host names in a PeerTrustRule current:
// resolves every name at start and again after each `interval`, so a peer
// that moves to a new address is trusted there (and no longer at the old one)
// without a restart. A failed resolution keeps the host's previous addresses
// and leaves one line on standard error.
//
// Create with std::make_shared; pending resolutions and the timer keep the
// object alive until the I/O context stops. Completions run on I/O threads;
// a new round starts only after the last one has completed, so rounds never
// overlap.
class PeerAddressResolver : public std::enable_shared_from_this<PeerAddressResolver> {
 public:
  PeerAddressResolver(boost::asio::io_context& io_ctx, std::shared_ptr<PeerTrustRule> rule,
                      std::chrono::steady_clock::duration interval);
  PeerAddressResolver(const PeerAddressResolver&) = delete;
  PeerAddressResolver& operator=(const PeerAddressResolver&) = delete;

  // Starts the first round; does nothing when the rule names no host.
  // Call once, from any thread.
  void start();

 private:
  void do_resolve_all();
  void on_resolved(const std::string& host, const boost::system::error_code& ec,
                   const boost::asio::ip::tcp::resolver::results_type& results);
  void do_wait();

  // Set at construction.
  boost::asio::io_context& io_ctx_;
  const std::shared_ptr<PeerTrustRule> rule_;
  const std::chrono::steady_clock::duration interval_;
  const std::vector<std::string> names_;

  // Touched only by the completions of one round, which the strand orders.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer timer_;
  std::size_t pending_ = 0;
};

}  // namespace qel::business
