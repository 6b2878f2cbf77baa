#include "business/block_change_order.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "business/rw_handlers.h"
#include "business/write_batch_handler.h"
#include "protocol/base64.h"
#include "tests/business/handler_fixture.h"

namespace qel::business {
namespace {

// One change in a simulated connection: its block, and what happened to it.
struct Change {
  std::string block;
  std::shared_ptr<BlockChangeOrder::Turn> turn;
  bool asked = false;    // when_first called
  bool refused = false;  // ended without asking (a refused request)
  bool started = false;
  bool ended = false;
};

// Random schedules of changes over a few blocks: requests become ready in
// any order, some are refused before their store call, store calls end in
// any order. Whatever the schedule, a change starts only once every change
// taken before it on its block has ended, and every change that asked
// starts in the end.
TEST(BlockChangeOrder, ChangesToABlockStartInTheOrderTakenWhateverTheSchedule) {
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 random(seed);
    BlockChangeOrder order;
    std::vector<Change> changes(2 + random() % 40);
    const std::uint32_t blocks = 1 + random() % 3;
    for (Change& change : changes) {
      change.block = "b" + std::to_string(random() % blocks);
      change.turn = order.take(change.block);
    }
    auto start = [&](std::size_t index) {
      for (std::size_t earlier = 0; earlier < index; ++earlier) {
        if (changes[earlier].block != changes[index].block) continue;
        ASSERT_TRUE(changes[earlier].ended) << "seed " << seed << ": change " << index
                                            << " started before " << earlier << " ended";
      }
      ASSERT_FALSE(changes[index].started) << "seed " << seed;
      changes[index].started = true;
    };
    for (;;) {
      std::vector<std::size_t> can_ask, can_end;
      for (std::size_t i = 0; i < changes.size(); ++i) {
        if (!changes[i].asked && !changes[i].ended) can_ask.push_back(i);
        if (changes[i].started && !changes[i].ended) can_end.push_back(i);
      }
      if (can_ask.empty() && can_end.empty()) break;
      const bool ask = !can_ask.empty() && (can_end.empty() || random() % 2 == 0);
      if (ask) {
        const std::size_t i = can_ask[random() % can_ask.size()];
        if (random() % 8 == 0) {
          changes[i].refused = changes[i].ended = true;
          changes[i].turn->end();
        } else {
          changes[i].asked = true;
          changes[i].turn->when_first([&start, i] { start(i); });
        }
      } else {
        const std::size_t i = can_end[random() % can_end.size()];
        changes[i].ended = true;
        // Dropping the last holder ends the turn, as an explicit end would.
        if (random() % 2 == 0) {
          changes[i].turn->end();
        } else {
          changes[i].turn.reset();
        }
      }
      if (HasFatalFailure()) return;
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
      EXPECT_EQ(changes[i].started, !changes[i].refused) << "seed " << seed << " change " << i;
    }
    EXPECT_EQ(order.busy_blocks(), 0u) << "seed " << seed;
  }
}

TEST(BlockChangeOrder, AChangeWithNothingBeforeItStartsAtOnceAndOtherBlocksDoNotWait) {
  BlockChangeOrder order;
  auto first = order.take("a");
  auto second = order.take("a");
  auto other = order.take("b");
  bool first_started = false, second_started = false, other_started = false;
  second->when_first([&] { second_started = true; });
  first->when_first([&] { first_started = true; });
  other->when_first([&] { other_started = true; });
  EXPECT_TRUE(first_started);
  EXPECT_FALSE(second_started);
  EXPECT_TRUE(other_started);
  first->end();
  first->end();  // once counts
  EXPECT_TRUE(second_started);
}

// The node stops with a change in its store call and two more of the block
// waiting in line, held only by their store calls (as a write whose relay
// check passed holds its turn): ending the first starts neither, and lets go
// of both, so their turns end and the block's line empties.
TEST(BlockChangeOrder, ATurnEndedOnceTheNodeStoppedStartsNoFurtherChange) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  BlockChangeOrder order(stopped);
  auto first = order.take("a");
  bool first_started = false;
  first->when_first([&] { first_started = true; });
  int later_started = 0;
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = held;
  for (int i = 0; i < 2; ++i) {
    order.take("a")->run(
        "later", [&, held](BlockChangeOrder::Turn&) { ++later_started; }, [] {});
  }
  held.reset();
  ASSERT_TRUE(first_started);
  ASSERT_FALSE(watched.expired());
  stopped->store(true);
  first.reset();
  EXPECT_EQ(later_started, 0);
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(order.busy_blocks(), 0u);
}

using nlohmann::json;

const std::string kOrderSignature = "c2lnbmF0dXJl-_";

std::string order_b64(const std::string& text) {
  return protocol::base64_encode(std::vector<std::uint8_t>(text.begin(), text.end()));
}

json order_write(const std::string& block_id, const std::string& body) {
  return {{"action", "write"},          {"protocol", "v3"},
          {"block_id", block_id},       {"nonce_id", "n-w"},
          {"signature", kOrderSignature}, {"auth_kind", "block_sig"},
          {"data_b64", order_b64(body)}};
}

json order_batch(const std::string& transfer, json entry) {
  return {{"action", "write_batch"}, {"protocol", "v3"},       {"batch_id", "b-" + transfer},
          {"transfer", transfer},    {"requests", json::array({std::move(entry)})}};
}

json order_batch_entry(const std::string& block_id) {
  return {{"request_id", "i-1"},           {"block_id", block_id},     {"nonce_id", "n-i"},
          {"signature", kOrderSignature}, {"auth_kind", "block_sig"}};
}

class ChangeOrderThroughHandlers : public test::HandlerFixture {
 protected:
  // Every change path, wired as the node wires it to one connection's state.
  void start_all() {
    config_.storage.max_block_bytes = RwHandlers::kStrandDecodeMax;
    start(4096, /*hold_workers=*/true);
    batches_ = std::make_unique<WriteBatchHandler>(
        loop_.io, config_.storage, config_.limits, config_.relay, config_.system,
        config_.storage_sync, "test-node", *relay_client_, *store_, enforcement_);
  }

  void send_batch_chunk(test::RecordingSession& connection, const std::string& batch_id,
                        const std::string& body) {
    protocol::ChunkFrame frame;
    frame.kind = protocol::FrameKind::WriteChunk;
    frame.batch_id = batch_id;
    frame.item_id = "i-1";
    frame.offset = 0;
    frame.data_len = static_cast<std::uint32_t>(body.size());
    batches_->handle_chunk(connection.request(), state_, frame,
                           reinterpret_cast<const std::uint8_t*>(body.data()));
  }

  std::unique_ptr<WriteBatchHandler> batches_;
};

// A change sent after a large write to the same block, by each path a
// change reaches the store: the large write's body is decoded on the held
// workers, so without its turn the later change would be stored first and
// the block would end with the large body. Each later change must be neither
// answered nor stored before the large write, and each block ends with the
// later change's body. A binary batch opened before the large write takes
// its place where its finish arrives.
TEST_F(ChangeOrderThroughHandlers, EveryLaterChangeToABlockWaitsForALargeWriteSentBeforeIt) {
  start_all();
  using Send = std::function<void(test::RecordingSession&, const std::string& block,
                                  const std::string& body)>;
  struct Case {
    const char* name;
    const char* block;
    Send before;  // may be empty
    Send after;
    std::size_t replies_before;  // replies of `before`
  };
  const Case cases[] = {
      {"write", "0a0b0c0d0e0f0101", nullptr,
       [&](test::RecordingSession& c, const std::string& block, const std::string& body) {
         router_.dispatch(c.session(), order_write(block, body).dump());
       },
       0},
      {"write_batch json_b64", "0a0b0c0d0e0f0102", nullptr,
       [&](test::RecordingSession& c, const std::string& block, const std::string& body) {
         json entry = order_batch_entry(block);
         entry["data_b64"] = order_b64(body);
         batches_->handle_write_batch(c.request(), order_batch("json_b64", entry), state_);
       },
       0},
      {"write_batch binary_chunks", "0a0b0c0d0e0f0103",
       [&](test::RecordingSession& c, const std::string& block, const std::string& body) {
         json entry = order_batch_entry(block);
         entry["bytes"] = body.size();
         batches_->handle_write_batch(c.request(), order_batch("binary_chunks", entry), state_);
         send_batch_chunk(c, "b-binary_chunks", body);
       },
       [&](test::RecordingSession& c, const std::string&, const std::string&) {
         batches_->handle_write_batch_finish(
             c.request(),
             {{"action", "write_batch_finish"}, {"protocol", "v3"}, {"batch_id", "b-binary_chunks"}},
             state_);
       },
       1},
      {"signup", "0a0b0c0d0e0f0104", nullptr,
       [&](test::RecordingSession& c, const std::string& block, const std::string& body) {
         router_.dispatch(c.session(), json({{"action", "signup"},
                                             {"block_id", block},
                                             {"nonce_id", "n-s"},
                                             {"key_phrase", "kp"},
                                             {"additional_phrase", "ap"},
                                             {"output", body},
                                             {"block_protected_secret", "s3cret"}})
                                           .dump());
       },
       0},
  };
  const std::string large(RwHandlers::kStrandDecodeMax / 4 * 3 + 2, 'L');
  std::vector<test::RecordingSession> large_writers, later;
  for (const Case& c : cases) {
    const std::string body = std::string("later change: ") + c.name;
    later.push_back(connection());
    large_writers.push_back(connection());
    if (c.before) c.before(later.back(), c.block, body);
    router_.dispatch(large_writers.back().session(), order_write(c.block, large).dump());
    c.after(later.back(), c.block, body);
  }
  // The later changes have been approved (the large writes have not reached
  // the relay): none of them may go further.
  for (int i = 0; i < 2000 && relay().requests().size() < std::size(cases); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(later[i].texts().size(), cases[i].replies_before) << cases[i].name;
    EXPECT_FALSE(store_->do_read(cases[i].block).ok) << cases[i].name;
  }
  run_workers();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(large_writers[i].wait_reply()["status"], "ok") << c.name;
    EXPECT_EQ(later[i].wait_replies(c.replies_before + 1).back()["status"], "ok") << c.name;
    const storage::ReadResult read = store_->do_read(c.block);
    ASSERT_TRUE(read.ok) << c.name;
    const std::string stored(read.data.begin(), read.data.end());
    EXPECT_TRUE(stored == std::string("later change: ") + c.name)
        << c.name << ": the block ends with " << stored.substr(0, 40);
  }
  EXPECT_EQ(state_->change_order.busy_blocks(), 0u);
}

}  // namespace
}  // namespace qel::business
