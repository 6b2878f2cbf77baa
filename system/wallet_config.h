#pragma once

// The wallet section of the node's configuration (YAML mapping "wallet"). The
// start-up code loads it with the rest of the configuration and fills in the
// wallet id.

#include <string>

namespace qel {

// Mapping "wallet".
struct WalletConfig {
  // Filled by the start-up code from resolve_wallet_id() when empty.
  std::string wallet_id;

  friend bool operator==(const WalletConfig&, const WalletConfig&) = default;
};

}  // namespace qel
