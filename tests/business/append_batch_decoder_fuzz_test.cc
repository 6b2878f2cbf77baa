// Seeded mutations of "append_batch" requests over three blocks, through
// the parser and the handler, each batch's records named with ids that
// only some readings take for numbers ("1a", "02", "+7", "-1", ...). Every
// outcome is one of three: refused with a reason and no block changed;
// stored, each block holding its old body and the record the README's
// record order gives it (tests/support/record_order_oracle.h); or stopped
// at a block ("atomicity": "per_block"), the blocks before it appended as
// that order says and the rest unchanged.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/request_parser.h"
#include "tests/business/append_fixture.h"
#include "tests/support/field_mutations.h"
#include "tests/support/record_order_oracle.h"

namespace qel::business::test::append_batch_fuzz {
namespace {

using nlohmann::json;

constexpr int kRounds = 40;
constexpr std::size_t kBlocks = 3;

const char* const kRecordIds[] = {"1a", "02", "9", "10", "+7", " 5", "-1", "007",
                                  "b",  "10000", "9x", "0", "2 ", "ff"};

std::string body_of_block(storage::BlockStore& store, const std::string& block_id) {
  const storage::ReadResult read = store.do_read(block_id);
  return read.ok ? std::string(read.data.begin(), read.data.end()) : std::string();
}

std::string reason_of(const json& reply) {
  const json error = reply.value("error", json::object());
  return error.is_object() ? error.value("details", json::object()).value("reason", "") : "";
}

class AppendBatchDecoderFuzz : public AppendFixture {
 protected:
  void SetUp() override {
    AppendFixture::SetUp();
    start_append();
  }
};

TEST_F(AppendBatchDecoderFuzz, EachMutatedBatchIsRefusedOrStoredInTheReadmeRecordOrder) {
  std::mt19937 random(0x99ab);
  int stored = 0;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> blocks;
    std::vector<std::string> before;
    json entries = json::array();
    for (std::size_t i = 0; i < kBlocks; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "%08x%08zx", 0x99ba0000u + round, i);
      blocks.push_back(id);
      ASSERT_TRUE(store_->do_append(id, storage::Bytes{'o', 'l', 'd'}, storage::CommitOptions{}).ok);
      before.push_back(body_of_block(*store_, id));
      entries.push_back({{"block_id", id},
                         {"expected_size", before.back().size()},
                         {"base_head_hash", store_->do_get_block_info(id).head_hash}});
    }
    std::vector<std::string> ids(std::begin(kRecordIds), std::end(kRecordIds));
    std::shuffle(ids.begin(), ids.end(), random);
    ids.resize(kBlocks);
    std::size_t total = 0;
    for (const auto& id : ids) total += id.size() + 2;  // each body is "<id>"
    const std::string batch_id = "fz-" + std::to_string(round);
    json request = {{"action", "append_batch"}, {"protocol", "v3"},
                    {"batch_id", batch_id},     {"nonce_id", "n-" + batch_id},
                    {"blocks", entries},        {"records_count", kBlocks},
                    {"total_bytes", total}};
    qel::test::mutate_one_member(request, random);
    SCOPED_TRACE(request.dump());

    json reply;
    protocol::ParseResult parsed = protocol::parse_request(request.dump());
    if (!parsed.ok) {
      reply = parsed.error_response;
    } else {
      reply = call(parsed.message);
      if (reply.value("action", "") == "append_batch_ready") {
        for (const auto& id : ids) record_chunk(batch_id, id, 0, "<" + id + ">");
        reply = call({{"action", "append_batch_finish"},
                      {"protocol", "v3"},
                      {"batch_id", request.value("batch_id", "")}});
      }
    }

    const std::vector<std::string> order = qel::test::readme_record_order(ids);
    std::vector<std::string> after;
    for (const auto& block : blocks) after.push_back(body_of_block(*store_, block));
    if (reply.value("status", "") == "ok") {
      ++stored;
      for (std::size_t i = 0; i < kBlocks; ++i) {
        EXPECT_EQ(after[i], before[i] + "<" + order[i] + ">") << "block " << i;
      }
      continue;
    }
    ++refused;
    EXPECT_NE(reason_of(reply), "") << reply;
    const json details = reply.value("/error/details"_json_pointer, json::object());
    const json committed = details.value("committed_block_ids", json::array());
    for (std::size_t i = 0; i < kBlocks; ++i) {
      const bool appended = std::find(committed.begin(), committed.end(), blocks[i]) !=
                            committed.end();
      EXPECT_EQ(after[i], appended ? before[i] + "<" + order[i] + ">" : before[i])
          << "block " << i << ": " << reply;
    }
  }
  // Both outcomes are exercised.
  EXPECT_GT(refused, kRounds / 4);
  EXPECT_GT(stored, kRounds / 10);
  std::printf("append batch decoder fuzz: %d rounds, %d stored, %d refused\n", kRounds, stored,
              refused);
}

}  // namespace
}  // namespace qel::business::test::append_batch_fuzz
