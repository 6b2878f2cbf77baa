// The bytes a connection may hold for its client, through the real node, with
// clients that send requests and do not read the answers for a while.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/read_batch_client.h"
#include "tests/support/node_process.h"

namespace qel::test {
namespace {

using nlohmann::json;

constexpr const char* kBoundedBlock = "00000000000000e1";
constexpr std::size_t kBodyBytes = 256 * 1024;

class OutgoingBound : public ::testing::Test {
 protected:
  // A 1 MiB bound: room for one read of a largest (256 KiB) block at a time,
  // or four read batch bodies.
  void SetUp() override {
    ASSERT_EQ(node_.start({.settings = {{"limits.ws_write_queue_max_bytes", "1048576"},
                                        {"storage.max_block_bytes", "262144"}}}),
              "");
    ASSERT_EQ(client_.connect(node_.ws_port()), "");
    const json written = client_.call({{"action", "write"},
                                       {"protocol", "v3"},
                                       {"block_id", kBoundedBlock},
                                       {"nonce_id", "n"},
                                       {"signature", "bWwtZHNhLTY1LXNpZw-_"},
                                       {"auth_kind", "block_sig"},
                                       {"data_b64", to_base64(std::string(kBodyBytes, 'q'))}});
    ASSERT_EQ(written["status"], "ok") << written;
  }

  NodeProcess node_{QEL_BIN_DIR};
  ReadBatchClient client_;
};

// Reads beyond the room wait for it instead of being read ahead: sent all at
// once, every one is answered, in order, as the client takes the replies.
TEST_F(OutgoingBound, PipelinedReadsWaitForRoomAndAllArrive) {
  constexpr int kReads = 12;
  for (int i = 0; i < kReads; ++i) {
    client_.send({{"action", "read"}, {"protocol", "v3"}, {"block_id", kBoundedBlock}, {"nonce_id", "n"}});
  }
  for (int i = 0; i < kReads; ++i) {
    const BatchEvent reply = client_.next();
    ASSERT_TRUE(reply.ok) << "reply " << i << " close " << reply.close_code;
    EXPECT_EQ(reply.text["status"], "ok") << i;
    EXPECT_EQ(reply.text.value("data_b64", "").size(), (kBodyBytes + 2) / 3 * 4) << i;
  }
}

// Batches that are never acknowledged each hold a body for the client; once
// those pass the bound the connection closes with 1008.
TEST_F(OutgoingBound, UnacknowledgedBatchBodiesCloseTheConnection) {
  for (int b = 0; b < 8; ++b) {
    json requests = json::array();
    for (int i = 0; i < 2; ++i) {
      requests.push_back({{"request_id", "r" + std::to_string(i)}, {"block_id", kBoundedBlock}});
    }
    client_.send({{"action", "read_batch"},
                  {"protocol", "v3"},
                  {"batch_id", "b" + std::to_string(b)},
                  {"nonce_id", "n"},
                  {"requests", requests}});
  }
  BatchEvent event = client_.next();
  int frames = 0;
  for (; event.ok; event = client_.next()) frames += event.binary ? 1 : 0;
  EXPECT_EQ(event.close_code, 1008);
  EXPECT_LE(frames, 8);  // at most one frame of each batch's first item
}

}  // namespace
}  // namespace qel::test
