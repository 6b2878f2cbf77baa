/*
 * Checks which id names a node: a non-empty node_id wins, then a non-empty wallet_id, and "local"
 * stands in when both are empty, so "" with "wallet-1" gives "wallet-1".
 */
#include "business/node_identity.h"

#include <gtest/gtest.h>

namespace qel::business {
namespace {

TEST(NodeIdentity, HeartbeatIdThenWalletIdThenLocal) {
  struct Case {
    const char* node_id;
    const char* wallet_id;
    const char* expected;
  };
  const Case cases[] = {
      {"node-a", "wallet-1", "node-a"},
      {"", "wallet-1", "wallet-1"},
      {"", "", "local"},
      {"node-a", "", "node-a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_identity(c.node_id, c.wallet_id), c.expected)
        << c.node_id << "/" << c.wallet_id;
  }
}

}  // namespace
}  // namespace qel::business
