// Folder summaries and cluster snapshots of a real store: the cache path
// and the walk path must give the same answers over the same blocks.

#include <gtest/gtest.h>

#include "tests/storage/append_store_fixture.h"
#include "storage/block_append.h"
#include "storage/cluster_snapshot.h"
#include "storage/commit_apply.h"
#include "storage/content_hash.h"
#include "storage/folder_summary.h"

namespace qel::storage {
namespace {

using nlohmann::json;
using test::AppendStore;
using test::bytes_of;

// Builds one small store and checks that folder summaries and cluster snapshots come out the same
// whichever way they are computed. SetUp fills the store through the caching context and then
// makes walk_, a second context over the same store with the cache off. The tests ask both
// contexts the same question, or check the walk's answer against totals worked out from SetUp's
// appends, so a change to those appends changes the expected numbers below.
class StoreSummaries : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreContext& cached = store_.context();
    BlockAppend append(cached);
    CommitOptions mergeable;
    mergeable.consistency_mode = "mergeable";
    // Folder 0a ends with two blocks, "one+" of 4 bytes and "two2b" of 5, and folder ff with
    // "three". That is five appends over three blocks.
    ASSERT_TRUE(append.run("0a00000000000001", bytes_of("one"), {}).ok);
    ASSERT_TRUE(append.run("0a00000000000002", bytes_of("two"), mergeable).ok);
    ASSERT_TRUE(append.run("0a00000000000002", bytes_of("2b"), mergeable).ok);
    ASSERT_TRUE(append.run("ff00000000000001", bytes_of("three"), {}).ok);
    ASSERT_TRUE(append.run("0a00000000000001", bytes_of("+"), {}).ok);
    // A base mismatch marks a block "conflict".
    json commit = {{"commit_id", std::string(64, 'c')}, {"block_id", "ff00000000000001"},
                   {"op", "append"}, {"base_head_hash", std::string(64, 'b')},
                   {"base_size", 1}, {"body_hash", ""}, {"new_size", 2}};
    // The body hash has to be in place before with_own_commit_id, which computes the id from the
    // record and replaces the filler of c's.
    commit["body_hash"] = sha3_hex("x");
    ASSERT_EQ(CommitApply(cached).run(test::with_own_commit_id(commit), bytes_of("x")).code,
              ErrorCode::COMMIT_BASE_MISMATCH);
    walk_ = store_.make_context({false, false, /*cache=*/false});
  }
  static std::string sha3_hex(const std::string& text);

  // Declared before walk_, so walk_ is destroyed first, while the store that made it still exists.
  AppendStore store_{{false, false, /*cache=*/true}};
  std::unique_ptr<StoreContext> walk_;
};

std::string StoreSummaries::sha3_hex(const std::string& text) {
  return sha3_256_hex(std::string_view(text));
}

TEST_F(StoreSummaries, FolderSummaryIsTheSameFromCacheAndWalk) {
  // "0A" checks the upper-case spelling of a folder, and "00" a folder that holds no block.
  for (const char* prefix : {"0a", "0A", "ff", "00"}) {
    json cached = FolderSummary::of_store(store_.context(), prefix);
    json walked = FolderSummary::of_store(*walk_, prefix);
    EXPECT_EQ(cached, walked) << prefix;
  }
  json folder = FolderSummary::of_store(*walk_, "0a");
  EXPECT_EQ(folder["blocks_count"], 2);
  EXPECT_EQ(folder["bytes_total"], 9);
  // Four appends went to this folder, so pending is not a count of appends here.
  EXPECT_EQ(folder["pending"], 2);
  EXPECT_EQ(folder["blocks"][1]["consistency_mode"], "mergeable_append");
  EXPECT_EQ(FolderSummary::of_store(*walk_, "ff")["conflicts"], 1);
  EXPECT_EQ(FolderSummary::of_store(*walk_, "g")["error"], "INVALID_PREFIX");
}

// A listing bound of exactly the listings' text (a comma after each) keeps
// them all; one byte less gives the refusal, from the cache and the walk.
TEST_F(StoreSummaries, FolderListingStopsAtItsByteBound) {
  const json whole = FolderSummary::of_store(*walk_, "0a");
  std::size_t bytes = 0;
  for (const json& listing : whole["blocks"]) bytes += listing.dump().size() + 1;
  for (StoreContext* context : {&store_.context(), walk_.get()}) {
    EXPECT_EQ(FolderSummary::of_store(*context, "0A", bytes), whole);
    // The whole object is compared, so a refusal carries no partial listing, and its prefix is the
    // lower-case form of the "0A" asked for.
    EXPECT_EQ(FolderSummary::of_store(*context, "0A", bytes - 1),
              json({{"status", "error"},
                    {"error", "PAYLOAD_TOO_LARGE"},
                    {"prefix", "0a"},
                    {"limit_bytes", bytes - 1}}));
  }
}

TEST_F(StoreSummaries, ClusterSnapshotRootsAreTheSameFromCacheAndWalk) {
  json cached = ClusterSnapshot::of_store(store_.context());
  json walked = ClusterSnapshot::of_store(*walk_);
  EXPECT_EQ(cached["root_data_hash"], walked["root_data_hash"]);
  EXPECT_EQ(cached["root_state_hash"], walked["root_state_hash"]);
  EXPECT_EQ(cached["folders"], walked["folders"]);
  EXPECT_EQ(cached["blocks_total"], 3);
  // One block in conflict, the one in ff, is enough to give the whole cluster this status.
  EXPECT_EQ(cached["cluster_status"], "CONFLICT");
  EXPECT_EQ(cached["pending_commits"], 5);  // one outbox record per local append
  // The refused commit from SetUp adds nothing to the total.
  EXPECT_EQ(cached["commits_total"], 5);
}

TEST_F(StoreSummaries, WalkSkipsManifestsAndTemporaryFiles) {
  const auto body = store_.body_path("0a00000000000001");
  // The copy lies beside the real body under a name that extends it. If the walk took it for a
  // block, the count would be 3.
  std::filesystem::copy_file(body, body.string() + ".tmp.1234");
  json folder = FolderSummary::of_store(*walk_, "0a");
  EXPECT_EQ(folder["blocks_count"], 2);
}

}  // namespace
}  // namespace qel::storage
