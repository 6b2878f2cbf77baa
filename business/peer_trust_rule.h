#pragma once

// Which connections speak for a configured storage peer. With sync disabled
// none does. When any peer token is configured (the cluster-wide
// storage_sync.peer_auth_token or a peer's own auth_token) a connection must
// present one of them as "Authorization: Bearer <token>" in its upgrade
// request. Otherwise its TCP peer address must be one that a configured
// peer's sync_url or public_url host resolves to; forwarding headers play no
// part, and a loopback address is trusted only when a peer host resolves to
// it.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "storage/storage_sync_config.h"
#include "business/peer_trust.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::business {

// Thread-safe: the resolved addresses are guarded by `mutex_` (held only to
// copy or replace them); everything else is fixed at construction. Tokens
// are kept only here and never leave the object.
class PeerTrustRule {
 public:
  enum class Mode { disabled, token, address };

  // Reads enabled, peer_auth_token and the peers (node id, token, hosts).
  // Peer hosts that are IP literals are known at once; names wait for
  // set_host_addresses.
  explicit PeerTrustRule(const StorageSyncConfig& sync);
  PeerTrustRule(const PeerTrustRule&) = delete;
  PeerTrustRule& operator=(const PeerTrustRule&) = delete;

  Mode mode() const { return mode_; }
  // The start-up line saying which rule is in force (no secret in it).
  std::string description() const;

  // The verdict for a connection from `peer` whose upgrade request carried
  // `authorization` ("" when none). Tokens are compared in constant time.
  PeerTrust decide(const boost::asio::ip::address& peer, std::string_view authorization) const
      EXCLUDES(mutex_);

  // Peer hosts that are names rather than addresses, each once.
  std::vector<std::string> host_names() const;
  // Replaces what `host` resolves to. Unknown hosts are ignored.
  void set_host_addresses(const std::string& host,
                          const std::vector<boost::asio::ip::address>& addresses) EXCLUDES(mutex_);

 private:
  struct PeerToken {
    std::string node_id;
    std::string token;
  };

  std::optional<std::string> peer_of_address(const boost::asio::ip::address& address) const
      EXCLUDES(mutex_);

  // Set at construction.
  Mode mode_ = Mode::disabled;
  std::string cluster_token_;
  std::vector<PeerToken> peer_tokens_;
  std::size_t peer_count_ = 0;
  // host -> node ids of the peers that name it, in configuration order.
  std::map<std::string, std::vector<std::string>> host_peers_;

  mutable telemetry::Mutex mutex_;
  // host -> its addresses, normalised.
  std::map<std::string, std::vector<boost::asio::ip::address>> host_addresses_ GUARDED_BY(mutex_);
};

// The host of a peer URL ("ws://host:port/path", "wss://[::1]:1/"): without
// scheme, user info, port, path or IPv6 brackets; "" when there is none.
std::string peer_url_host(std::string_view url);

// IPv4-mapped IPv6 addresses as the IPv4 address they carry; others as given.
boost::asio::ip::address normalized_address(const boost::asio::ip::address& address);

// The credentials of an "Authorization: Bearer <token>" value (scheme
// case-insensitive, surrounding blanks dropped); nothing for another scheme
// or an empty token.
std::optional<std::string> bearer_token(std::string_view authorization);

// Equality of two secrets in time independent of where they differ and of
// their lengths (both are hashed before the comparison).
bool same_secret(std::string_view left, std::string_view right);

}  // namespace qel::business
