// Seeded mutations of the requests that change blocks (write, write_batch
// in both transfers, append_entries), each going through the parser and the
// handler as the router hands it on, and the blocks read back after the
// answer. Every outcome is one of two: refused with a reason and no block
// changed, or stored exactly as sent, with every condition it carried held
// (a size or head condition that was dropped would show as a change the
// condition forbade).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protocol/base64.h"
#include "protocol/request_parser.h"
#include "tests/business/append_fixture.h"
#include "tests/business/write_batch_fixture.h"
#include "tests/support/field_mutations.h"

namespace qel::business::test {
namespace {

using nlohmann::json;

constexpr int kRounds = 120;

struct BlockState {
  bool exists = false;
  std::string body;
  std::string head_hash;
  std::uint64_t generation = 0;

  bool operator==(const BlockState&) const = default;
};

BlockState state_of(storage::BlockStore& store, const std::string& block_id) {
  const storage::ReadResult read = store.do_read(block_id);
  if (!read.ok) return {};
  return {true, std::string(read.data.begin(), read.data.end()), read.manifest.head_hash,
          read.manifest.generation};
}

std::string block_id_of_round(int round, int slot) {
  char id[17];
  std::snprintf(id, sizeof id, "%08x%08x", 0x91a00000u + round, static_cast<unsigned>(slot));
  return id;
}

std::string body_of_round(std::mt19937& random, int round, const char* tag) {
  std::string body = "r" + std::to_string(round) + tag;
  body.append(random() % 40, static_cast<char>('a' + random() % 26));
  return body;
}

// The request as a client's text, through the parser: its refusal, or
// nullopt with `request` replaced by what the handler gets.
std::optional<json> parser_refusal(json& request) {
  protocol::ParseResult parsed = protocol::parse_request(request.dump());
  if (!parsed.ok) return parsed.error_response;
  request = std::move(parsed.message);
  return std::nullopt;
}

// The reason a refusal gives: the reply's "error.details.reason", or an
// inline batch's "error_details.reason".
std::string refusal_reason(const json& reply) {
  if (reply.contains("error_details")) return reply["error_details"].value("reason", "");
  const json& error = reply.value("error", json::object());
  return error.is_object() ? error.value("details", json::object()).value("reason", "") : "";
}

// The conditions a request or item carries hold for the block's state
// before it: an unsigned "expected_size" equals its size, a non-empty
// "base_head_hash" (other than the text "null") equals its head.
void expect_conditions_held(const json& carrier, const BlockState& before) {
  const auto size = carrier.find("expected_size");
  if (size != carrier.end() && size->is_number_unsigned()) {
    EXPECT_EQ(size->get<std::uint64_t>(), before.body.size()) << carrier;
  }
  const auto head = carrier.find("base_head_hash");
  if (head != carrier.end() && head->is_string() && *head != "" && *head != "null") {
    EXPECT_EQ(*head, before.head_hash) << carrier;
  }
}

// True when `reply` took the request; else checks the refusal says why and
// left every block as it was.
template <typename States>
bool taken_or_refused_cleanly(const json& reply, const States& before, const States& after) {
  if (reply.value("status", "") == "ok") return true;
  EXPECT_NE(refusal_reason(reply), "") << reply;
  EXPECT_TRUE(after == before) << reply;
  return false;
}

// --- write_batch, both transfers ---

class WriteBatchDecoderFuzz : public WriteBatchFixture,
                              public ::testing::WithParamInterface<const char*> {
 protected:
  // Two blocks with bodies, through a batch that is not mutated.
  void make_blocks(int round) {
    blocks_ = {block_id_of_round(round, 0), block_id_of_round(round, 1)};
    const json reply = call(batch_request(
        "seed-" + std::to_string(round), "json_b64",
        {json_entry("s0", blocks_[0], "seed-a"), json_entry("s1", blocks_[1], "seed-bb")}));
    ASSERT_EQ(reply.value("status", ""), "ok") << reply;
  }

  std::vector<std::string> blocks_;
};

TEST_P(WriteBatchDecoderFuzz, EachMutatedBatchIsRefusedWithAReasonOrStoredExactly) {
  const std::string transfer = GetParam();
  const bool binary = transfer == "binary_chunks";
  start();
  std::mt19937 random(binary ? 0x91b : 0x91c);
  int stored = 0;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(make_blocks(round));
    std::vector<BlockState> before;
    for (const std::string& block : blocks_) before.push_back(state_of(*store_, block));
    std::vector<std::string> bodies = {body_of_round(random, round, "a"),
                                       body_of_round(random, round, "b")};
    json entries = json::array();
    for (std::size_t i = 0; i < 2; ++i) {
      json entry = binary ? binary_entry("i" + std::to_string(i), blocks_[i], bodies[i].size())
                          : json_entry("i" + std::to_string(i), blocks_[i], bodies[i]);
      entry["expected_size"] = before[i].body.size();
      entry["base_head_hash"] = before[i].head_hash;
      entries.push_back(std::move(entry));
    }
    const std::string batch_id = "fz-" + std::to_string(round);
    json request = batch_request(batch_id, transfer, std::move(entries));
    qel::test::mutate_one_member(request, random);
    SCOPED_TRACE(request.dump());

    json reply;
    if (std::optional<json> refusal = parser_refusal(request)) {
      reply = *refusal;
    } else {
      reply = call(request);
      if (binary && reply.value("action", "") == "write_batch_ready") {
        // Every item is answered in the ready reply; each gets its body.
        const json& ready = reply["items"];
        ASSERT_EQ(ready.size(), request["requests"].size()) << reply;
        for (std::size_t i = 0; i < ready.size(); ++i) {
          chunk(batch_id, ready[i]["item_id"].get<std::string>(), 0, bodies[i]);
        }
        reply = finish(batch_id);
      }
    }

    std::vector<BlockState> after;
    for (const std::string& block : blocks_) after.push_back(state_of(*store_, block));
    if (!taken_or_refused_cleanly(reply, before, after)) {
      ++refused;
      continue;
    }
    const json& items = request["requests"];
    ASSERT_EQ(reply["results"].size(), items.size()) << reply;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto slot = std::find(blocks_.begin(), blocks_.end(), items[i].value("block_id", ""));
      const json* result = nullptr;
      for (const json& entry : reply["results"]) {
        if (entry.value("block_id", "") == items[i].value("block_id", "") &&
            entry.value("item_id", "") == items[i].value("request_id", "")) {
          result = &entry;
        }
      }
      ASSERT_NE(result, nullptr) << "item " << i << " has no result: " << reply;
      if (!result->value("success", false)) {
        EXPECT_NE(result->value("error_details", json::object()).value("reason", ""), "")
            << *result;
        if (slot != blocks_.end()) {
          EXPECT_TRUE(after[slot - blocks_.begin()] == before[slot - blocks_.begin()]);
        }
        continue;
      }
      ++stored;
      ASSERT_NE(slot, blocks_.end()) << *result;
      const std::size_t index = slot - blocks_.begin();
      const std::string sent =
          binary ? bodies[i] : [&] {
            const auto bytes = protocol::base64_decode(items[i].value("data_b64", "")).bytes;
            return std::string(bytes.begin(), bytes.end());
          }();
      EXPECT_EQ(after[index].body, sent);
      expect_conditions_held(items[i], before[index]);
    }
  }
  // Both outcomes are exercised.
  EXPECT_GT(refused, kRounds / 4);
  EXPECT_GT(stored, kRounds / 20);
}

INSTANTIATE_TEST_SUITE_P(Transfers, WriteBatchDecoderFuzz,
                         ::testing::Values("json_b64", "binary_chunks"));

// --- write and append_entries ---

class BlockDecoderFuzz : public AppendFixture {
 protected:
  void SetUp() override {
    AppendFixture::SetUp();
    start_append();
  }

  json signed_write(const std::string& block_id, const std::string& body) {
    return {{"action", "write"},         {"protocol", "v3"},
            {"block_id", block_id},      {"nonce_id", "n-" + block_id},
            {"signature", kBatchSignature}, {"auth", {{"kind", "block_sig"}}},
            {"data_b64", protocol::base64_encode(std::vector<std::uint8_t>(body.begin(),
                                                                            body.end()))}};
  }

  // A block with a body, through a write that is not mutated.
  void make_block(const std::string& block_id) {
    const json reply = HandlerFixture::call(signed_write(block_id, "seed-" + block_id));
    ASSERT_EQ(reply.value("status", ""), "ok") << reply;
  }
};

TEST_F(BlockDecoderFuzz, EachMutatedWriteIsRefusedWithAReasonOrStoredExactly) {
  std::mt19937 random(0x91d);
  int stored = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string block = block_id_of_round(round, 7);
    ASSERT_NO_FATAL_FAILURE(make_block(block));
    const BlockState before = state_of(*store_, block);
    json request = signed_write(block, body_of_round(random, round, "w"));
    request["expected_size"] = before.body.size();
    request["base_head_hash"] = before.head_hash;
    request["lease_epoch"] = 0;
    qel::test::mutate_one_member(request, random);
    SCOPED_TRACE(request.dump());
    // The router parses and dispatches, as for a client's text.
    const json reply = HandlerFixture::call(request);
    const BlockState after = state_of(*store_, block);
    if (!taken_or_refused_cleanly(reply, before, after)) continue;
    ++stored;
    const auto sent = protocol::base64_decode(request.value("data_b64", "")).bytes;
    EXPECT_EQ(after.body, std::string(sent.begin(), sent.end()));
    expect_conditions_held(request, before);
  }
  EXPECT_GT(stored, kRounds / 20);
}

TEST_F(BlockDecoderFuzz, EachMutatedAppendIsRefusedWithAReasonOrStoredExactly) {
  std::mt19937 random(0x91e);
  int stored = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string block = block_id_of_round(round, 8);
    ASSERT_NO_FATAL_FAILURE(make_block(block));
    const BlockState before = state_of(*store_, block);
    const std::string tail = body_of_round(random, round, "t");
    const std::string batch_id = "ap-" + std::to_string(round);
    json request = {{"action", "append_entries"},
                    {"protocol", "v3"},
                    {"block_id", block},
                    {"batch_id", batch_id},
                    {"nonce_id", "n-" + batch_id},
                    {"bytes", tail.size()},
                    {"expected_size", before.body.size()},
                    {"base_head_hash", before.head_hash},
                    {"lease_epoch", 0},
                    {"client_microtimestamp", 5}};
    qel::test::mutate_one_member(request, random);
    SCOPED_TRACE(request.dump());
    json reply;
    if (std::optional<json> refusal = parser_refusal(request)) {
      reply = *refusal;
    } else {
      reply = call(request);
      if (reply.value("action", "") == "append_ready") {
        append_chunk(block, 0, tail);
        reply = call({{"action", "append_finish"},
                      {"protocol", "v3"},
                      {"block_id", block},
                      {"batch_id", request.value("batch_id", "")}});
      }
    }
    const BlockState after = state_of(*store_, block);
    if (!taken_or_refused_cleanly(reply, before, after)) continue;
    ++stored;
    EXPECT_EQ(after.body, before.body + tail);
    expect_conditions_held(request, before);
  }
  EXPECT_GT(stored, kRounds / 20);
}

}  // namespace
}  // namespace qel::business::test
