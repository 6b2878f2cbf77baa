// The node-wide bounds on what clients make the node hold, driven as an
// attacker would: one connection takes the node's whole budget without
// finishing, and every other connection's opening that would pass it is
// refused at once with SERVICE_UNAVAILABLE, never accepted and dropped
// later. Closing the first connection gives its bytes back.

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/batch_client.h"
#include "tests/support/node_process.h"

namespace qel::test {
namespace {

using nlohmann::json;

constexpr const char* kHeldBlock = "0a0b0c0d0e0f1011";
constexpr const char* kOtherBlock = "1a1b1c1d1e1f2021";
constexpr std::uint64_t kHeld = 2000000;

class ClientBudgetNode : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> settings) {
    ASSERT_EQ(node_.start({.settings = std::move(settings)}), "");
    ASSERT_EQ(attacker_.connect(node_.ws_port()), "");
    ASSERT_EQ(other_.connect(node_.ws_port()), "");
  }

  // The attacker opens a batch of kHeld bytes, sends them all and never
  // finishes.
  void hold_budget() {
    const json ready =
        attacker_.call(write_batch("held", "binary_chunks", {binary_entry("x", kHeldBlock, kHeld)}));
    ASSERT_EQ(ready["action"], "write_batch_ready") << ready;
    attacker_.send_body("held", "x", std::string(kHeld, 'a'));
  }

  json open_other(const std::string& batch_id, std::uint64_t bytes) {
    return other_.call(
        write_batch(batch_id, "binary_chunks", {binary_entry("y", kOtherBlock, bytes)}));
  }

  NodeProcess node_{QEL_BIN_DIR};
  BatchClient attacker_;
  BatchClient other_;
};

TEST_F(ClientBudgetNode, BufferedBytesOfAllConnectionsShareOneBudget) {
  start({{"limits.max_buffered_bytes_total", "3000000"}});
  hold_budget();
  const json batch = open_other("b1", 1500000);
  EXPECT_EQ(batch["error"]["code"], "SERVICE_UNAVAILABLE") << batch;
  EXPECT_EQ(batch["error"]["details"]["reason"], "buffered bytes over the node's budget");
  const json append_batch = other_.call({{"action", "append_batch"},
                                         {"protocol", "v3"},
                                         {"batch_id", "ab-1"},
                                         {"nonce_id", "n-1"},
                                         {"blocks", json::array({{{"block_id", kOtherBlock}}})},
                                         {"records_count", 1},
                                         {"total_bytes", 1500000}});
  EXPECT_EQ(append_batch["error"]["code"], "SERVICE_UNAVAILABLE") << append_batch;
  const json append = other_.call({{"action", "append_entries"},
                                   {"protocol", "v3"},
                                   {"block_id", kOtherBlock},
                                   {"batch_id", "a-1"},
                                   {"nonce_id", "n-2"},
                                   {"bytes", 1500000}});
  EXPECT_EQ(append["error"]["code"], "SERVICE_UNAVAILABLE") << append;

  // What fits is served, and the attacker's bytes come back when it goes.
  const json small = open_other("b2", 1000);
  EXPECT_EQ(small["action"], "write_batch_ready") << small;
  attacker_.close();
  int attempt = 0;
  EXPECT_TRUE(eventually([&] {
    return open_other("again-" + std::to_string(++attempt), 1500000)["action"] ==
           "write_batch_ready";
  }));
}

// Staging room taken by a batch nobody approved does not stop another
// client's write: it is kept in memory, committed and stored; only when
// memory is full too is it refused, at its opening.
TEST_F(ClientBudgetNode, UnapprovedStagingLeavesOtherWritesTheirRoom) {
  start({{"storage.streaming_write_fast_path", "true"},
         {"limits.max_staged_bytes_total", "3000000"},
         {"limits.max_buffered_bytes_total", "2000000"}});
  hold_budget();
  const std::string body(1500000, 'b');
  const json ready = open_other("b1", body.size());
  ASSERT_EQ(ready["action"], "write_batch_ready") << ready;
  EXPECT_EQ(staging_batches(node_.data_dir()), 1u);  // the attacker's alone
  other_.send_body("b1", "y", body);
  const json done = other_.call(finish_batch("b1"));
  EXPECT_EQ(done["status"], "ok") << done;
  EXPECT_EQ(other_.read_block(kOtherBlock), body);

  const json full = open_other("b2", 2500000);
  EXPECT_EQ(full["error"]["code"], "SERVICE_UNAVAILABLE") << full;
  EXPECT_EQ(full["error"]["details"]["reason"], "staged bytes over the node's budget");
}

TEST_F(ClientBudgetNode, StagingNeverEatsTheVolumesFreeSpaceReserve) {
  // A reserve larger than any volume: nothing is staged, batches are kept
  // in memory.
  start({{"storage.streaming_write_fast_path", "true"},
         {"limits.staging_free_space_reserve", "1000000000000000000"}});
  ASSERT_EQ(open_other("b1", 5)["action"], "write_batch_ready");
  EXPECT_EQ(staging_batches(node_.data_dir()), 0u);
  other_.send_body("b1", "y", "abcde");
  EXPECT_EQ(other_.call(finish_batch("b1"))["status"], "ok");
  EXPECT_EQ(other_.read_block(kOtherBlock), "abcde");
}

}  // namespace
}  // namespace qel::test
