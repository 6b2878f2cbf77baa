// The lease fence at the client door: every way a client changes a block
// (a full write from memory or from a staged file, a linear append in place
// or by rebuilding, a mergeable append) against blocks at lease epoch 0 and
// 5, under request epochs around them. A change without a lease keeps the
// block's epoch, one at or above it is taken, one below it, or above the
// largest epoch any door takes, is refused with the fence's details and
// leaves no trace.

#include "storage/lease_fence.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "storage/block_append.h"
#include "storage/block_layout.h"
#include "storage/block_writer.h"
#include "storage/durable_file.h"
#include "tests/storage/append_store_fixture.h"

namespace qel::storage {
namespace {

using nlohmann::json;
using test::AppendStore;
using test::AppendSwitches;
using test::bytes_of;

const std::string kBlock = "0b23456789abcdef";

// What a door reports, whichever result record it returns.
struct Outcome {
  bool ok = false;
  ErrorCode code = ErrorCode::INTERNAL_ERROR;
  CommitInfo commit;
  std::string current_head_hash;
  std::uint64_t current_generation = 0;
  json refusal_details;
};

template <typename Result>
Outcome outcome_of(const Result& result) {
  return {result.ok,
          result.code,
          result.commit,
          result.current_head_hash,
          result.current_generation,
          result.refusal_details};
}

struct Door {
  const char* name;
  AppendSwitches switches;
  const char* mode;  // the block's consistency mode
  std::function<Outcome(AppendStore&, const std::string& bytes, CommitOptions)> change;
};

Outcome append_to(AppendStore& store, const std::string& bytes, CommitOptions options,
                  const char* mode) {
  options.consistency_mode = mode;
  return outcome_of(BlockAppend(store.context()).run(kBlock, bytes_of(bytes), std::move(options)));
}

const Door kDoors[] = {
    {"Write", {}, kLinearMode,
     [](AppendStore& store, const std::string& bytes, CommitOptions options) {
       return outcome_of(BlockWriter(store.context()).do_write(kBlock, bytes_of(bytes), options));
     }},
    {"StagedWrite", {}, kLinearMode,
     [](AppendStore& store, const std::string& bytes, CommitOptions options) {
       const std::filesystem::path staged = store.data_path("staged");
       EXPECT_TRUE(atomic_write_file(staged, bytes_of(bytes)));
       return outcome_of(BlockWriter(store.context())
                             .do_write_from_file(kBlock, staged.string(), bytes.size(), options));
     }},
    {"AppendRebuilt", {}, kLinearMode,
     [](AppendStore& store, const std::string& bytes, CommitOptions options) {
       return append_to(store, bytes, std::move(options), kLinearMode);
     }},
    {"AppendInPlace", {.true_append_fast_path = true}, kLinearMode,
     [](AppendStore& store, const std::string& bytes, CommitOptions options) {
       return append_to(store, bytes, std::move(options), kLinearMode);
     }},
    {"AppendTempCopy", {.append_fast_path = true}, kLinearMode,
     [](AppendStore& store, const std::string& bytes, CommitOptions options) {
       return append_to(store, bytes, std::move(options), kLinearMode);
     }},
    {"MergeableAppend", {}, kMergeableMode,
     [](AppendStore& store, const std::string& bytes, CommitOptions options) {
       return append_to(store, bytes, std::move(options), kMergeableMode);
     }},
};

std::size_t files_in(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

TEST(LeaseFence, ClientChangesKeepTakeOrRefuseTheLease) {
  constexpr std::uint64_t kTop = kMaxLeaseEpoch;
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  const struct {
    std::uint64_t block_epoch;
    std::uint64_t request_epoch;
    std::uint64_t journalled;  // 0 when refused
    const char* refused;       // the refusal's reason; nullptr: taken
  } rows[] = {
      {0, 0, 0, nullptr},
      {0, 3, 3, nullptr},
      {5, 0, 5, nullptr},
      {5, 1, 0, "fencing_token_expired"},
      {5, 4, 0, "fencing_token_expired"},
      {5, 5, 5, nullptr},
      {5, 6, 6, nullptr},
      // Epochs only rise: one past the top would fence every later lease.
      {5, kTop, kTop, nullptr},
      {5, kTop + 1, 0, "lease_epoch_out_of_range"},
      {0, kAll, 0, "lease_epoch_out_of_range"},
  };
  for (const Door& door : kDoors) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(door.name) + " block epoch " + std::to_string(row.block_epoch) +
                   " request epoch " + std::to_string(row.request_epoch));
      AppendStore store(door.switches);
      CommitOptions seed;
      seed.consistency_mode = door.mode;
      seed.lease_epoch = row.block_epoch;
      const AppendResult seeded =
          BlockAppend(store.context()).run(kBlock, bytes_of("seed"), seed);
      ASSERT_TRUE(seeded.ok);
      const std::string body_before = store.body_text(kBlock);
      const json manifest_before = store.manifest_file(kBlock);
      const std::size_t commits_before = files_in(commits_dir(store.data_dir()));
      const std::size_t outbox_before = files_in(outbox_dir(store.data_dir()));

      CommitOptions options;
      options.lease_epoch = row.request_epoch;
      const Outcome out = door.change(store, "next", options);

      if (row.refused != nullptr) {
        ASSERT_FALSE(out.ok);
        EXPECT_EQ(out.code, ErrorCode::FENCING_TOKEN_EXPIRED);
        json details = {{"reason", row.refused},
                        {"current_lease_epoch", row.block_epoch},
                        {"commit_lease_epoch", row.request_epoch}};
        if (row.request_epoch > kTop) details["max_lease_epoch"] = 9223372036854775807ULL;
        EXPECT_EQ(out.refusal_details, details);
        EXPECT_EQ(out.current_head_hash, seeded.manifest.head_hash);
        EXPECT_EQ(out.current_generation, seeded.manifest.generation);
        EXPECT_EQ(store.body_text(kBlock), body_before);
        EXPECT_EQ(store.manifest_file(kBlock), manifest_before);
        EXPECT_EQ(files_in(commits_dir(store.data_dir())), commits_before);
        EXPECT_EQ(files_in(outbox_dir(store.data_dir())), outbox_before);
      } else {
        ASSERT_TRUE(out.ok) << static_cast<int>(out.code);
        EXPECT_EQ(out.refusal_details, json::object());
        EXPECT_EQ(out.commit.lease_epoch, row.journalled);
        EXPECT_EQ(store.commit_record(out.commit.commit_id)["lease_epoch"], row.journalled);
        EXPECT_EQ(store.manifest_file(kBlock)["lease_epoch"], row.journalled);
        EXPECT_NE(store.body_text(kBlock), body_before);
      }
    }
  }
}

// The fence comes before the base checks: a stale lease is told so even when
// its base is stale too, rather than sent to retry on the block's new base.
TEST(LeaseFence, StaleLeaseIsToldBeforeAStaleBase) {
  AppendStore store;
  CommitOptions seed;
  seed.lease_epoch = 5;
  ASSERT_TRUE(BlockWriter(store.context()).do_write(kBlock, bytes_of("seed"), seed).ok);
  CommitOptions stale;
  stale.lease_epoch = 3;
  stale.has_expected_size = true;
  stale.expected_size = 99;
  EXPECT_EQ(BlockWriter(store.context()).do_write(kBlock, bytes_of("x"), stale).code,
            ErrorCode::FENCING_TOKEN_EXPIRED);
  EXPECT_EQ(BlockAppend(store.context()).run(kBlock, bytes_of("x"), stale).code,
            ErrorCode::FENCING_TOKEN_EXPIRED);
}

}  // namespace
}  // namespace qel::storage
