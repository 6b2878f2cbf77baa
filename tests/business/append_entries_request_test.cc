// The checks of "append_entries": before any lookup (request fields, in
// their order) and against the block's state.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "business/append_entries_request.h"
#include "business/request_field_checks.h"

#include "tests/support/json_edits.h"

namespace qel::business {
namespace {

using nlohmann::json;
using qel::test::with;
using qel::test::without;
using protocol::ErrorCode;

// Checks append_entries requests in two stages. read_append_entries turns the JSON into a struct;
// check_append_entries then judges the fields alone, and check_append_opening judges them against
// a BlockInfo built by hand, so no store is needed. Rows start from a request that passes and
// change as little as they need, which ties the refusal to that change. Some rows break two rules
// at once to fix which check comes first. The last test covers the size sums on their own,
// including values near the top of 64 bits.
constexpr const char* kMetaBlock = "fffc000000000001";

// An unsigned request that the field checks accept; batch_id and nonce_id are both required. The
// opening rows use it too, since it sets no expected size or head and so has nothing to compare
// with the block.
json base_request() {
  return {{"action", "append_entries"}, {"protocol", "v3"},  {"block_id", "0123456789abcdef"},
          {"batch_id", "b1"},           {"nonce_id", "n1"}};
}

// Meets the meta rule in full: an id in the fffc zone, no mergeable mode, an expected size and a
// byte count from 1 to 4096. An expected size of 0 counts as given, unlike a missing one.
json meta_request() {
  json r = base_request();
  r["block_id"] = kMetaBlock;
  r["meta_chain_link"] = true;
  r["expected_size"] = 0;
  r["bytes"] = 3410;
  return r;
}

// One row for the field checks. code and reason are read when refused is true; accepted rows leave
// them as {} and empty.
struct CheckCase {
  const char* name;
  json request;
  bool refused;
  ErrorCode code;
  std::string reason;  // empty: no details
};

const std::string kSigForm = "signature must be base64url ML-DSA-65 transport";
const std::string kProfile = "crypto_profile must be qel-pq-v1 for signed Protocol v3 requests";
const std::string kNeedsKind =
    "signature requires auth.kind block_sig or block_validate (or top-level auth_kind)";
const std::string kNeedsSig = "block_sig/block_validate requires non-empty signature";
const std::string kRolloverReason = "legacy_meta_rollover requires meta_chain_link";
const std::string kMeta = "meta_chain_link requires linear CAS and a single bounded wire entry";

// The signature holds - and _, the two characters where base64url differs from plain base64. Rows
// swap it for one with + or with = padding, and both are refused.
json signed_request() {
  return with(with(base_request(), "signature", "c2lnbmF0dXJl-_"), "auth",
              {{"kind", "block_sig"}});
}

class CheckAppendEntries : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckAppendEntries, RefusesInOrder) {
  const CheckCase& c = GetParam();
  const auto refusal = check_append_entries(read_append_entries(c.request));
  ASSERT_EQ(refusal.has_value(), c.refused);
  if (!refusal) return;
  EXPECT_EQ(refusal->code, c.code);
  if (c.reason.empty()) {
    EXPECT_TRUE(refusal->details.is_null());
  } else {
    // The whole object is compared, so a refusal that gained a second field would fail here.
    EXPECT_EQ(refusal->details, json({{"reason", c.reason}}));
  }
}

// A signed request may leave crypto_profile out, but null is refused like a wrong value. A
// signature and a kind of block_sig or block_validate need each other, while a kind such as nonce
// may go unsigned. The text "true" is no meta flag, so that request passes as an ordinary append.
// The byte rows fix the range's ends: 0 and 4097 are refused and 1 passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckAppendEntries,
    ::testing::Values(
        CheckCase{"UnsignedPasses", base_request(), false, {}, ""},
        CheckCase{"SignedPasses", signed_request(), false, {}, ""},
        CheckCase{"SignedWithTopLevelKind",
                  with(without(signed_request(), "auth"), "auth_kind", "block_validate"), false,
                  {}, ""},
        CheckCase{"SignatureWithPlus", with(signed_request(), "signature", "ab+c"), true,
                  ErrorCode::INVALID_INPUT, kSigForm},
        CheckCase{"SignatureWithPadding", with(signed_request(), "signature", "abc="), true,
                  ErrorCode::INVALID_INPUT, kSigForm},
        CheckCase{"ProfileNumber", with(signed_request(), "crypto_profile", 1), true,
                  ErrorCode::UNSUPPORTED_PROTOCOL, kProfile},
        CheckCase{"ProfileNull", with(signed_request(), "crypto_profile", nullptr), true,
                  ErrorCode::UNSUPPORTED_PROTOCOL, kProfile},
        CheckCase{"ProfileRight", with(signed_request(), "crypto_profile", "qel-pq-v1"), false,
                  {}, ""},
        CheckCase{"SignedOtherKind", with(signed_request(), "auth", {{"kind", "nonce"}}), true,
                  ErrorCode::INVALID_INPUT, kNeedsKind},
        CheckCase{"KindWithoutSignature", with(base_request(), "auth", {{"kind", "block_sig"}}),
                  true, ErrorCode::INVALID_INPUT, kNeedsSig},
        CheckCase{"TopKindWithoutSignature", with(base_request(), "auth_kind", "block_validate"),
                  true, ErrorCode::INVALID_INPUT, kNeedsSig},
        CheckCase{"OtherKindWithoutSignature", with(base_request(), "auth_kind", "nonce"), false,
                  {}, ""},
        CheckCase{"NoBatchId", without(base_request(), "batch_id"), true,
                  ErrorCode::INVALID_INPUT, "batch_id is required"},
        CheckCase{"NoNonce", without(base_request(), "nonce_id"), true, ErrorCode::INVALID_INPUT,
                  "nonce_id is required"},
        CheckCase{"RolloverAlone", with(base_request(), "legacy_meta_rollover", true), true,
                  ErrorCode::INVALID_INPUT, kRolloverReason},
        CheckCase{"MetaStringTrueIsNoFlag", with(base_request(), "meta_chain_link", "true"), false,
                  {}, ""},
        CheckCase{"MetaPasses", meta_request(), false, {}, ""},
        CheckCase{"MetaWithRollover", with(meta_request(), "legacy_meta_rollover", true), false,
                  {}, ""},
        CheckCase{"MetaBytesZero", with(meta_request(), "bytes", 0), true,
                  ErrorCode::INVALID_INPUT, kMeta},
        CheckCase{"MetaBytes4097", with(meta_request(), "bytes", 4097), true,
                  ErrorCode::INVALID_INPUT, kMeta},
        CheckCase{"MetaBytes1", with(meta_request(), "bytes", 1), false, {}, ""},
        CheckCase{"MetaWithoutExpectedSize", without(meta_request(), "expected_size"), true,
                  ErrorCode::INVALID_INPUT, kMeta},
        CheckCase{"MetaExpectedSizeNegative", with(meta_request(), "expected_size", -1), true,
                  ErrorCode::INVALID_INPUT, kMeta},
        CheckCase{"MetaExpectedSizeText", with(meta_request(), "expected_size", "10"), true,
                  ErrorCode::INVALID_INPUT, kMeta},
        CheckCase{"MetaOutsideZone", with(meta_request(), "block_id", "fffd000000000001"), true,
                  ErrorCode::INVALID_INPUT, kMeta},
        CheckCase{"MetaMergeable", with(meta_request(), "consistency_mode", "mergeable"), true,
                  ErrorCode::INVALID_INPUT, kMeta},
        // The meta rule is checked before the id's form.
        CheckCase{"MetaBadIdIsMetaError", with(meta_request(), "block_id", "FFFC000000000001"),
                  true, ErrorCode::INVALID_INPUT, kMeta},
        CheckCase{"UppercaseId", with(base_request(), "block_id", "0123456789ABCDEF"), true,
                  ErrorCode::BLOCK_ID_INVALID, kReasonBlockIdForm},
        CheckCase{"ShortId", with(base_request(), "block_id", "0123"), true,
                  ErrorCode::BLOCK_ID_INVALID, kReasonBlockIdForm}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadAppendEntries, NormalisesAndDefaults) {
  json r = base_request();
  r["consistency_mode"] = "mergeable";
  r["base_head_hash"] = "null";
  // A kind that is not text is passed over, so the top-level auth_kind is the one used.
  r["auth"] = {{"kind", 5}};
  r["auth_kind"] = "block_sig";
  const AppendEntriesRequest read = read_append_entries(r);
  EXPECT_EQ(read.consistency_mode, "mergeable_append");
  EXPECT_TRUE(read.mergeable());
  EXPECT_EQ(read.base_head_hash, "");
  EXPECT_EQ(read.auth_kind, "block_sig");
  EXPECT_EQ(read.replication_policy, "strict");
  EXPECT_EQ(read.protocol, "v3");
  // An unknown mode is kept as given (the reply echoes it).
  EXPECT_EQ(read_append_entries(with(base_request(), "consistency_mode", "odd")).consistency_mode,
            "odd");
}

// A block that was found. Conflict rows expect the default head h1 and the generation 3 back in
// their details, so changing either here means changing those rows.
storage::BlockInfo existing(std::uint64_t size, const std::string& head = "h1") {
  storage::BlockInfo info;
  info.ok = true;
  info.exists = true;
  info.size_bytes = size;
  info.head_hash = head;
  info.generation = 3;
  return info;
}

// A lookup that worked but found no block: ok is set and exists is left alone. In refused_lookup
// ok is false, so nothing is known about the block.
storage::BlockInfo missing() {
  storage::BlockInfo info;
  info.ok = true;
  return info;
}

// info is what the lookup is taken to have returned. Null details on a refused row mean that the
// refusal must carry none.
struct OpeningCase {
  const char* name;
  json request;
  storage::BlockInfo info;
  bool refused;
  ErrorCode code;
  json details;
};

// 3410 bytes is already past the limit of 1000 used below, and SealedBeforeCas also gives an
// expected size that does not match. The seal has to be reported ahead of both.
storage::BlockInfo sealed() {
  storage::BlockInfo info = existing(3410);
  info.meta_chain_sealed = true;
  return info;
}

// The opening check passes this code on as it is, so a full queue is not mistaken for a missing
// block.
storage::BlockInfo refused_lookup(ErrorCode code) {
  storage::BlockInfo info;
  info.ok = false;
  info.code = code;
  return info;
}

// expected_size is 990 to match existing(990), so the size comparison passes and the limit alone
// decides the row.
json rollover_request(std::uint64_t bytes) {
  json r = with(meta_request(), "legacy_meta_rollover", true);
  r["bytes"] = bytes;
  r["expected_size"] = 990;
  return r;
}

class CheckAppendOpening : public ::testing::TestWithParam<OpeningCase> {};

// Block size limit 1000 throughout.
TEST_P(CheckAppendOpening, AgainstTheBlockState) {
  const OpeningCase& c = GetParam();
  // check_append_entries is not run here, so a row shows what the block's state decides by itself.
  const auto refusal = check_append_opening(read_append_entries(c.request), c.info, 1000);
  ASSERT_EQ(refusal.has_value(), c.refused);
  if (!refusal) return;
  EXPECT_EQ(refusal->code, c.code);
  EXPECT_EQ(refusal->details, c.details);
}

// A linear request must match the block's size and head; a mergeable one skips both but not the
// seal. With 18446744073709551615 bytes declared, a 64-bit sum with 990 would wrap to 989 and seem
// to fit, yet the row is refused. A rollover may go 4096 bytes past the limit: 990 + 4106 = 5096
// passes and 4107 does not. That reserve is closed to a block already over 1000, so 1001 + 1 is
// refused although it is below 5096.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckAppendOpening,
    ::testing::Values(
        OpeningCase{"MissingBlockOpens", base_request(), missing(), false, {}, nullptr},
        OpeningCase{"QueueFullIsServiceUnavailable", base_request(),
                    refused_lookup(ErrorCode::SERVICE_UNAVAILABLE), true,
                    ErrorCode::SERVICE_UNAVAILABLE, nullptr},
        OpeningCase{"FailedLookupKeepsItsCode", base_request(),
                    refused_lookup(ErrorCode::IO_ERROR), true, ErrorCode::IO_ERROR, nullptr},
        OpeningCase{"SealedBeforeCas", with(base_request(), "expected_size", 1), sealed(), true,
                    ErrorCode::META_CHAIN_PARENT_SEALED, nullptr},
        OpeningCase{"SealedMergeable", with(base_request(), "consistency_mode", "mergeable"),
                    sealed(), true, ErrorCode::META_CHAIN_PARENT_SEALED, nullptr},
        OpeningCase{"ExpectedSizeDiffers", with(base_request(), "expected_size", 5),
                    existing(10), true, ErrorCode::CONFLICT,
                    json({{"expected_size", 5}, {"current_size", 10}})},
        OpeningCase{"ExpectedSizeMatches", with(base_request(), "expected_size", 10),
                    existing(10), false, {}, nullptr},
        OpeningCase{"HeadDiffers", with(base_request(), "base_head_hash", "h0"), existing(10),
                    true, ErrorCode::CONFLICT,
                    json({{"base_head_hash", "h0"},
                          {"current_head_hash", "h1"},
                          {"current_size", 10},
                          {"current_generation", 3}})},
        OpeningCase{"HeadOnMissingBlock", with(base_request(), "base_head_hash", "h0"),
                    missing(), true, ErrorCode::CONFLICT,
                    json({{"base_head_hash", "h0"},
                          {"current_head_hash", ""},
                          {"current_size", 0},
                          {"current_generation", 0}})},
        OpeningCase{"NullHeadIsNoHead", with(base_request(), "base_head_hash", "null"),
                    existing(10), false, {}, nullptr},
        OpeningCase{"MergeableSkipsCas",
                    with(with(with(base_request(), "consistency_mode", "mergeable"),
                              "expected_size", 5),
                         "base_head_hash", "h0"),
                    existing(10), false, {}, nullptr},
        OpeningCase{"FitsExactly", with(base_request(), "bytes", 10), existing(990), false, {},
                    nullptr},
        OpeningCase{"OneByteOver", with(base_request(), "bytes", 20), existing(990), true,
                    ErrorCode::NO_SPACE, nullptr},
        OpeningCase{"HugeDeclaredDoesNotWrap",
                    with(base_request(), "bytes", 18446744073709551615ull), existing(990), true,
                    ErrorCode::NO_SPACE, nullptr},
        OpeningCase{"RolloverPassesTheLimit", rollover_request(20), existing(990), false, {},
                    nullptr},
        OpeningCase{"RolloverToTheReserveEnd", rollover_request(4106), existing(990), false, {},
                    nullptr},
        OpeningCase{"RolloverPastTheReserve", rollover_request(4107), existing(990), true,
                    ErrorCode::NO_SPACE, nullptr},
        OpeningCase{"RolloverOnOverfullBlock",
                    with(rollover_request(1), "expected_size", 1001), existing(1001), true,
                    ErrorCode::NO_SPACE, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// append_size_limit gives the size a block may grow to, with 4096 more when its second argument is
// true, and append_room gives what is left from the current size up to such a limit.
TEST(AppendRoom, BoundsWhatAStreamKeeps) {
  EXPECT_EQ(append_size_limit(1000, false), 1000u);
  EXPECT_EQ(append_size_limit(1000, true), 5096u);
  // UINT64_MAX - 5 plus 4096 would wrap round to 4090, a tiny limit, so the result stops at the
  // highest value instead.
  EXPECT_EQ(append_size_limit(UINT64_MAX - 5, true), UINT64_MAX);
  EXPECT_EQ(append_room(1000, 990), 10u);
  EXPECT_EQ(append_room(1000, 1000), 0u);
  // A block past the limit has no room. Unsigned, 1000 - 1200 would come out as a huge number and
  // let a stream keep far more than the limit.
  EXPECT_EQ(append_room(1000, 1200), 0u);
}

}  // namespace
}  // namespace qel::business
