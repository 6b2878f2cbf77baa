/*
 * Runs a repeating cycle on one strand: resolve all names in parallel, store each answer in the
 * trust rule, wait, repeat. The last completion of a round starts the timer, and the timer starts
 * the next round. Pending handlers hold a shared pointer to the object, so it must already be
 * owned by one when start is called.
 */
#include "business/peer_address_resolver.h"

#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"

namespace qel::business {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

PeerAddressResolver::PeerAddressResolver(asio::io_context& io_ctx,
                                         std::shared_ptr<PeerTrustRule> rule,
                                         std::chrono::steady_clock::duration interval)
    : io_ctx_(io_ctx),
      rule_(std::move(rule)),
      interval_(interval),
      names_(rule_->host_names()),
      strand_(asio::make_strand(io_ctx)),
      timer_(strand_) {}

void PeerAddressResolver::start() {
  // Without names no completion would ever come to count the round down.
  if (names_.empty() || rule_->mode() == PeerTrustRule::Mode::disabled) return;
  asio::post(strand_, [self = shared_from_this()] { self->do_resolve_all(); });
}

void PeerAddressResolver::do_resolve_all() {
  pending_ = names_.size();
  for (const std::string& host : names_) {
    // The handler holds the resolver too, because destroying it would cancel the lookup.
    auto resolver = std::make_shared<tcp::resolver>(io_ctx_);
    resolver->async_resolve(
        host, "", asio::bind_executor(strand_, [self = shared_from_this(), resolver, host](
                                                   const boost::system::error_code& ec,
                                                   const tcp::resolver::results_type& results) {
          self->on_resolved(host, ec, results);
        }));
  }
}

void PeerAddressResolver::on_resolved(const std::string& host,
                                      const boost::system::error_code& ec,
                                      const tcp::resolver::results_type& results) {
  if (ec) {
    telemetry::write_capped_stderr_line("peer_trust: resolve",
                                        "peer_trust: resolve " + host + ": " + ec.message());
  } else {
    std::vector<asio::ip::address> addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
    rule_->set_host_addresses(host, addresses);
  }
  // Failures count as well, or one bad name would stop all later rounds. With three names the
  // third completion brings the count to 0.
  if (--pending_ == 0) do_wait();
}

void PeerAddressResolver::do_wait() {
  timer_.expires_after(interval_);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // An error means the wait was cancelled, which ends the cycle.
    if (!ec) self->do_resolve_all();
  });
}

}  // namespace qel::business
