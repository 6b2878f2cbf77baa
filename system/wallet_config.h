#pragma once

// The wallet section of the node's configuration (YAML mapping "wallet").
// Loaded by app/config.h and completed by the start-up code.

#include <string>

namespace qel {

// Mapping "wallet".
struct WalletConfig {
  // Filled by the start-up code from resolve_wallet_id() when empty.
  std::string wallet_id;

  friend bool operator==(const WalletConfig&, const WalletConfig&) = default;
};

}  // namespace qel
