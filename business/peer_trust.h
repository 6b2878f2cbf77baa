#pragma once

#include <string>

namespace qel::business {

// Whether a connection speaks for a configured storage peer, decided once
// when the connection opens (see PeerTrustRule) and fixed for its lifetime.
// Sync actions other than the announcements run only for a trusted one.
struct PeerTrust {
  bool trusted = false;
  // Why the connection is not trusted: "storage_sync_disabled",
  // "untrusted_address", "missing_token" or "invalid_token"; empty when
  // trusted.
  std::string reason = "untrusted_address";
  // The configured peer the connection matched, for the logs; empty when
  // untrusted or admitted by the cluster-wide token.
  std::string peer_node_id;
};

}  // namespace qel::business
