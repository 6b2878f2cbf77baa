// Seeded append batches over several blocks whose "QELR" frames carry
// record ids of every shape a client may send (numbers, numbers with
// leading zeros, signs, spaces, letters after digits, long ids), some with
// a byte of the id mutated, sent through the frame dispatch and the real
// handler and store. Every batch is stored, and each block holds the record
// the README's record order gives it (tests/support/record_order_oracle.h),
// never the one a looser reading of the ids would.

#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/business/frame_dispatch_fixture.h"
#include "tests/support/frame_builder.h"
#include "tests/support/record_order_oracle.h"

namespace qel::business::record_order_frame_fuzz {
namespace {

using nlohmann::json;

constexpr int kRounds = 60;

// An id of one of the shapes that tell a loose reading from the README's.
std::string random_record_id(std::mt19937_64& rng) {
  static const char* const shapes[] = {"%u", "0%u", "00%u", "%ua", " %u", "+%u", "-%u",
                                       "%ux", "%u ", "9%u9", "a%u", "%u%u%u"};
  char id[32];
  std::snprintf(id, sizeof id, shapes[rng() % std::size(shapes)],
                static_cast<unsigned>(rng() % 120));
  std::string text = id;
  if (text.size() > 1 && rng() % 5 == 0) {
    // A mutated byte: any value, digits and signs more often.
    static const std::string likely = "0123456789+- a";
    text[rng() % text.size()] =
        rng() % 2 == 0 ? likely[rng() % likely.size()] : static_cast<char>(rng() % 256);
  }
  return text;
}

class RecordOrderFrameFuzz : public FrameDispatchFixture {
 protected:
  void SetUp() override {
    FrameDispatchFixture::SetUp();
    start_dispatch();
  }
};

TEST_F(RecordOrderFrameFuzz, EveryBlockHoldsTheRecordTheReadmeOrderGivesIt) {
  std::mt19937_64 rng(0x5eed0099);
  int mixed_rounds = 0;  // rounds with ids that only begin like numbers
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t count = 2 + rng() % 4;
    std::vector<std::string> ids;
    std::set<std::string> seen;
    while (ids.size() < count) {
      std::string id = random_record_id(rng);
      if (seen.insert(id).second) ids.push_back(std::move(id));
    }
    std::vector<std::string> blocks;
    json entries = json::array();
    for (std::size_t i = 0; i < count; ++i) {
      char block[17];
      std::snprintf(block, sizeof block, "%010x%06zx", 0x99u + round, i);
      blocks.push_back(block);
      entries.push_back({{"block_id", block}});
    }
    const std::string batch_id = "order-" + std::to_string(round);
    std::string trace = "ids:";
    for (const auto& id : ids) trace += " '" + id + "'";
    SCOPED_TRACE(trace);

    business::test::RecordingSession client;
    append_->handle_append_batch(client.request(),
                                 {{"action", "append_batch"}, {"protocol", "v3"},
                                  {"batch_id", batch_id}, {"nonce_id", "n"},
                                  {"blocks", entries}, {"records_count", count}},
                                 state_);
    ASSERT_EQ(client.wait_replies(1).back()["action"], "append_batch_ready");
    // Records go out in the order they were made, not in record order.
    for (std::size_t i = 0; i < count; ++i) {
      const std::string body = "<" + ids[i] + ">";
      dispatch_->dispatch(client.session(), qel::test::FrameBuilder{}
                                                .text("QELR")
                                                .field(batch_id)
                                                .field(ids[i])
                                                .be(body.size(), 4)
                                                .be(0, 4)
                                                .be(body.size(), 4)
                                                .text(body)
                                                .bytes);
    }
    append_->handle_append_batch_finish(
        client.request(),
        {{"action", "append_batch_finish"}, {"protocol", "v3"}, {"batch_id", batch_id}}, state_);
    const json done = client.wait_replies(2).back();
    ASSERT_EQ(done["action"], "append_batch_complete") << done;

    const std::vector<std::string> order = qel::test::readme_record_order(ids);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(body_of(blocks[i]), "<" + order[i] + ">") << "block " << i;
    }
    for (const auto& id : ids) {
      std::uint64_t value = 0;
      if (!qel::test::readme_record_number(id, value) && !id.empty() && id[0] >= '0' &&
          id[0] <= '9') {
        ++mixed_rounds;
        break;
      }
    }
  }
  // Most rounds hold an id a loose reading would take for a number.
  EXPECT_GT(mixed_rounds, kRounds / 2);
}

}  // namespace
}  // namespace qel::business::record_order_frame_fuzz
