// The "append_batch" request: header values and the block entries with
// their checks, the blocklist gate passed in.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "business/append_batch_request.h"

#include "tests/support/json_edits.h"

namespace qel::business {
namespace {

using nlohmann::json;
using qel::test::with;
using protocol::ErrorCode;

// Feeds hand-built JSON to read_append_batch_blocks and read_append_batch_header and compares what
// comes back, with no handler or store involved. Each table row builds one request, and the
// parameterised test passes it in with a gate that accepts each id, so a refusal there comes from
// the entry checks or the limit on the total. Separate tests cover value normalising, a gate that
// says no, and the header's defaults. The limit of 1000 is what the two total rows test, at 1000
// and 1001.
constexpr std::uint64_t kMaxBatchBytes = 1000;
constexpr const char* kA = "000000000000000a";
constexpr const char* kB = "000000000000000b";
constexpr const char* kC = "000000000000000c";

// An entry that passes the meta-chain checks as it stands. Rows replace one field through with(),
// so a refusal can be put down to that field: moving the id from the fffc to the fffd prefix is
// enough to get kMetaCas.
json meta_entry() {
  return {{"block_id", "fffc000000000001"},
          {"meta_chain_link", true},
          {"expected_size", 0},
          {"consistency_mode", "linear"}};
}

// One row of the table. The test reads code, details and refused_block_id when refused is true,
// and kept when it is false, so accepted rows fill code and details with {} and nullptr.
struct BlocksCase {
  const char* name;
  json request;
  bool refused;
  ErrorCode code;
  json details;
  std::string refused_block_id;
  std::size_t kept;
};

json blocks(std::vector<json> entries) { return {{"blocks", entries}}; }

class ReadAppendBatchBlocks : public ::testing::TestWithParam<BlocksCase> {};

TEST_P(ReadAppendBatchBlocks, KeepsOrRefuses) {
  const BlocksCase& c = GetParam();
  // The total is an argument of its own, so the row's total_bytes has to be lifted out of the
  // request; a row without one is checked as 0.
  const std::uint64_t total = c.request.value("total_bytes", 0);
  const AppendBatchBlocks read =
      read_append_batch_blocks(c.request, total, kMaxBatchBytes, [](const std::string&) {
        return true;
      });
  ASSERT_EQ(read.refusal.has_value(), c.refused);
  if (read.refusal) {
    EXPECT_EQ(read.refusal->code, c.code);
    EXPECT_EQ(read.refusal->details, c.details);
    EXPECT_EQ(read.refused_block_id, c.refused_block_id);
  } else {
    EXPECT_EQ(read.blocks.size(), c.kept);
  }
}

// Flag and meta refusals carry a reason but no item_index; the entry at fault is named through
// refused_block_id instead.
const json kFlagsBoolean = {{"reason", "meta-chain flags must be boolean"}};
const json kRollover = {{"reason", "legacy_meta_rollover requires meta_chain_link"}};
const json kMetaCas = {{"reason", "meta_chain_link requires explicit linear CAS in meta zone"}};

// SameBlockTwice keeps 2 entries, so a repeated id is not folded into one. A missing or empty id
// leaves refused_block_id empty and is found by item_index, while a malformed one is given in both
// places. In LaterEntryRefusedKeepsNothing the flag is the number 1, which is not taken as true.
// The total may equal the limit, so 1000 passes and 1001 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAppendBatchBlocks,
    ::testing::Values(
        BlocksCase{"MissingArray", json::object(), true, ErrorCode::INVALID_INPUT,
                   {{"reason", "missing blocks array"}}, "", 0},
        BlocksCase{"ArrayIsObject", {{"blocks", {{"block_id", "x"}}}}, true,
                   ErrorCode::INVALID_INPUT, {{"reason", "missing blocks array"}}, "", 0},
        // An entry without a block id refuses the batch naming it; none is
        // skipped.
        BlocksCase{"EntryWithoutBlockId", blocks({{{"block_id", kA}}, json::object()}), true,
                   ErrorCode::INVALID_INPUT,
                   {{"reason", "blocks[1].block_id is required"}, {"item_index", 1}}, "", 0},
        BlocksCase{"EntryWithEmptyBlockId", blocks({{{"block_id", ""}}}), true,
                   ErrorCode::INVALID_INPUT,
                   {{"reason", "blocks[0].block_id is empty"}, {"item_index", 0}}, "", 0},
        BlocksCase{"EntryNotAnObject", blocks({{{"block_id", kA}}, 5}), true,
                   ErrorCode::INVALID_INPUT,
                   {{"reason", "blocks[1].block_id is required"}, {"item_index", 1}}, "", 0},
        // Refused before any block is touched, not at its turn after the
        // blocks before it were appended.
        BlocksCase{"InvalidIdRefusedNamingIt",
                   blocks({{{"block_id", kA}}, {{"block_id", "not-hex"}}}), true,
                   ErrorCode::BLOCK_ID_INVALID,
                   {{"reason", "blocks[1].block_id must be 16 lowercase hexadecimal characters"},
                    {"item_index", 1},
                    {"block_id", "not-hex"}},
                   "not-hex", 0},
        BlocksCase{"UpperCaseIdRefused", blocks({{{"block_id", "000000000000000A"}}}), true,
                   ErrorCode::BLOCK_ID_INVALID,
                   {{"reason", "blocks[0].block_id must be 16 lowercase hexadecimal characters"},
                    {"item_index", 0},
                    {"block_id", "000000000000000A"}},
                   "000000000000000A", 0},
        BlocksCase{"SameBlockTwice", blocks({{{"block_id", kA}}, {{"block_id", kA}}}), false,
                   {}, nullptr, "", 2},
        BlocksCase{"NullFlag", blocks({with(meta_entry(), "meta_chain_link", nullptr)}), true,
                   ErrorCode::INVALID_INPUT, kFlagsBoolean, "fffc000000000001", 0},
        BlocksCase{"TextRolloverFlag",
                   blocks({{{"block_id", kB}, {"legacy_meta_rollover", "yes"}}}), true,
                   ErrorCode::INVALID_INPUT, kFlagsBoolean, kB, 0},
        BlocksCase{"RolloverAlone", blocks({{{"block_id", kB}, {"legacy_meta_rollover", true}}}),
                   true, ErrorCode::INVALID_INPUT, kRollover, kB, 0},
        BlocksCase{"MetaAccepted", blocks({meta_entry()}), false, {}, nullptr, "", 1},
        BlocksCase{"MetaWithoutExpectedSize",
                   blocks({{{"block_id", "fffc000000000001"}, {"meta_chain_link", true}}}), true,
                   ErrorCode::INVALID_INPUT, kMetaCas, "fffc000000000001", 0},
        BlocksCase{"MetaMergeable", blocks({with(meta_entry(), "consistency_mode", "mergeable")}),
                   true, ErrorCode::INVALID_INPUT, kMetaCas, "fffc000000000001", 0},
        BlocksCase{"MetaOutsideZone", blocks({with(meta_entry(), "block_id", "fffd000000000001")}),
                   true, ErrorCode::INVALID_INPUT, kMetaCas, "fffd000000000001", 0},
        BlocksCase{"LaterEntryRefusedKeepsNothing",
                   blocks({{{"block_id", kA}}, {{"block_id", kB}, {"meta_chain_link", 1}}}),
                   true, ErrorCode::INVALID_INPUT, kFlagsBoolean, kB, 0},
        BlocksCase{"TotalAtTheLimit", with(blocks({{{"block_id", kA}}}), "total_bytes", 1000),
                   false, {}, nullptr, "", 1},
        BlocksCase{"TotalOverTheLimit", with(blocks({{{"block_id", kA}}}), "total_bytes", 1001),
                   true, ErrorCode::PAYLOAD_TOO_LARGE,
                   {{"reason", "total_bytes exceeds max_append_batch_bytes"},
                    {"max_append_batch_bytes", 1000}},
                   "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The mode mergeable comes back as mergeable_append, the text "null" counts as no head hash, and
// -1 as no expected size rather than a huge unsigned one. The entry gives no replication_policy,
// so strict is the default.
TEST(ReadAppendBatchBlocks, EntryValuesAreNormalised) {
  const json request = blocks({{{"block_id", kA},
                                {"consistency_mode", "mergeable"},
                                {"base_head_hash", "null"},
                                {"expected_size", -1},
                                {"lease_epoch", 4}}});
  const AppendBatchBlocks read =
      read_append_batch_blocks(request, 0, kMaxBatchBytes, [](const std::string&) { return true; });
  ASSERT_EQ(read.blocks.size(), 1u);
  EXPECT_EQ(read.blocks[0].consistency_mode, "mergeable_append");
  EXPECT_EQ(read.blocks[0].base_head_hash, "");
  EXPECT_FALSE(read.blocks[0].expected_size.has_value());
  EXPECT_EQ(read.blocks[0].lease_epoch, 4u);
  EXPECT_EQ(read.blocks[0].replication_policy, "strict");
}

// The gate turns down kB, the second of three. It is not asked about kC, and kA, already let
// through, is not kept either. The outcome is reported in gate_refused with refusal left unset, so
// a caller has to look at both.
TEST(ReadAppendBatchBlocks, GateRefusalStopsAtItsEntry) {
  std::vector<std::string> asked;
  const AppendBatchBlocks read = read_append_batch_blocks(
      blocks({{{"block_id", kA}}, {{"block_id", kB}}, {{"block_id", kC}}}), 0,
      kMaxBatchBytes, [&](const std::string& id) {
        asked.push_back(id);
        return id != kB;
      });
  EXPECT_TRUE(read.gate_refused);
  EXPECT_FALSE(read.refusal.has_value());
  EXPECT_TRUE(read.blocks.empty());
  EXPECT_EQ(asked, (std::vector<std::string>{kA, kB}));
}

TEST(ReadAppendBatchHeader, RecordsCountKeepsLow32Bits) {
  // 4294967297 is 2^32 + 1, so keeping the low 32 bits leaves 1. The request has no protocol or
  // total_bytes, and their defaults are v3 and 0.
  const AppendBatchHeader header = read_append_batch_header(
      {{"batch_id", "b"}, {"nonce_id", "n"}, {"records_count", 4294967297ull}});
  EXPECT_EQ(header.records_count, 1u);
  EXPECT_EQ(header.protocol, "v3");
  EXPECT_EQ(header.total_bytes, 0u);
}

}  // namespace
}  // namespace qel::business
