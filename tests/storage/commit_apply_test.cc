/*
 * Applies commits as a peer would send them and checks the result, the block's body and manifest,
 * the journal record, the inbox receipt and the outbox. peer_commit builds a commit that is
 * consistent with itself, apply turns it into JSON and runs it against a temporary store, and a
 * test that changes a field afterwards computes the id again unless a wrong id is the point. Many
 * tests set up a commit with one thing wrong, so base, generation and epoch are chosen to pass the
 * other checks. Tests on convergence or on a second node run the same commits against another
 * store and compare the two.
 */
#include "storage/commit_apply.h"

#include <fstream>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "tests/storage/append_store_fixture.h"
#include "storage/block_append.h"
#include "storage/block_writer.h"
#include "storage/content_hash.h"
#include "storage/mergeable_entries.h"
#include "storage/record_json.h"

namespace qel::storage {
namespace {

using nlohmann::json;
using test::AppendStore;
using test::bytes_of;

// An ordinary block; the one below is of the kind that a chain link can seal.
const std::string kApplyBlock = "0a23456789abcdef";
const std::string kApplyMetaBlock = "fffc000000000002";

std::string hex_of(const Bytes& bytes) { return sha3_256_hex(bytes); }

// A commit as a peer would send it: the peer's block went from `base` to
// base + payload (append) or to payload (write_full).
CommitInfo peer_commit(const std::string& block, const std::string& op,
                       const std::optional<std::string>& base, const std::string& payload,
                       std::uint64_t generation = 1) {
  CommitInfo c;
  c.block_id = block;
  c.op = op;
  // No base means the peer's block did not exist: empty hash and size 0. That differs from a base
  // of "", which would be the hash of an empty body.
  c.base_head_hash = base ? hex_of(bytes_of(*base)) : "";
  c.base_size = base ? base->size() : 0;
  // An append of "d" to "abc" names the head of "abcd" and size 4. Any other op, including
  // "repair" and "truncate", is treated as replacing the whole body.
  const std::string body = op == "append" ? base.value_or("") + payload : payload;
  c.new_head_hash = hex_of(bytes_of(body));
  c.new_size = body.size();
  // Covers just the bytes sent, so for an append to an existing body it differs from the new head.
  c.body_hash = hex_of(bytes_of(payload));
  c.generation = generation;
  c.origin_node_id = "peer-1";
  // The time follows the generation, so commits of different generations also differ in client
  // time, and mergeable ones make different entries.
  c.created_at_us = 1700000000000000 + generation;
  c.client_microtimestamp = c.created_at_us;
  // Comes last because the id is computed from the fields above.
  return test::with_own_commit_id(c);
}

class CommitApplyTest : public ::testing::Test {
 public:
  // Block kApplyBlock holds "abc" from a local append under lease epoch 5.
  void seed_abc() {
    // Generation 1 under epoch 5: a peer commit with an epoch from 1 to 4 is then fenced.
    CommitOptions options;
    options.lease_epoch = 5;
    ASSERT_TRUE(local_append(kApplyBlock, "abc", options).ok);
  }

 protected:
  ApplyCommitResult apply(const CommitInfo& commit, const std::string& payload) {
    // Sends the commit through JSON, so reading the peer's document is part of what is tested.
    return apply_json(commit_to_json(commit), payload);
  }
  // Takes the document itself, for input that a CommitInfo cannot express, such as an array or a
  // seal that is not a boolean. A new CommitApply per call means that what one call learns reaches
  // the next through the store.
  ApplyCommitResult apply_json(const json& commit, const std::string& payload) {
    return CommitApply(store_.context()).run(commit, bytes_of(payload));
  }
  // A local append, so the block has a manifest with a last commit id.
  AppendResult local_append(const std::string& block, const std::string& bytes,
                            CommitOptions options = {}) {
    return BlockAppend(store_.context()).run(block, bytes_of(bytes), std::move(options));
  }
  // The inbox receipt of a commit, or JSON null when there is none, so a test can check that
  // nothing was recorded.
  json receipt(const std::string& commit_id) {
    return read_json_object_file(store_.data_path("sync/inbox/" + commit_id + ".json"))
        .value_or(nullptr);
  }

  void expect_epoch_kept_by(const std::function<bool()>& local_change);

  AppendStore store_;
};

TEST_F(CommitApplyTest, AppendToAbsentBlockAppliesWithoutOutbox) {
  CommitInfo c = peer_commit(kApplyBlock, "append", std::nullopt, "peer-bytes");
  ApplyCommitResult result = apply(c, "peer-bytes");
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(store_.body_text(kApplyBlock), "peer-bytes");
  // A local write leaves the manifest "dirty" and queues an outbox record; a peer's commit leaves
  // it "ok" and queues none, so it is not sent on again.
  EXPECT_EQ(result.manifest.sync_status, "ok");
  EXPECT_TRUE(result.manifest.last_sync_at_us.has_value());
  EXPECT_EQ(result.manifest.last_commit_id, c.commit_id);
  EXPECT_EQ(result.commit.status, "applied_local");
  EXPECT_FALSE(result.commit.outbox_required);
  EXPECT_EQ(result.commit.payload_ref, "sync/chunks/" + c.body_hash);
  EXPECT_EQ(store_.commit_record(c.commit_id)["status"], "applied_local");
  EXPECT_FALSE(store_.has_outbox(c.commit_id));
  EXPECT_EQ(receipt(c.commit_id)["status"], "applied");
  EXPECT_EQ(receipt(c.commit_id)["source_node_id"], "peer-1");

  // The same commit again is a duplicate and writes no body.
  ApplyCommitResult again = apply(c, "peer-bytes");
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(again.commit.duplicate);
  // The receipt is rewritten with the latest answer: it said "applied" after the first call.
  EXPECT_EQ(receipt(c.commit_id)["status"], "duplicate");
  EXPECT_EQ(store_.body_text(kApplyBlock), "peer-bytes");
}

TEST_F(CommitApplyTest, BlockAlreadyAtTheNewHeadIsADuplicate) {
  ASSERT_TRUE(local_append(kApplyBlock, "abc").ok);
  // The base "zz" is not the block's and generation 1 is not above it, but the new head is the
  // hash of "abc", which the block already has. The head is therefore compared before the commit
  // can be refused.
  CommitInfo c = peer_commit(kApplyBlock, "write_full", std::string("zz"), "abc");
  ApplyCommitResult result = apply(c, "abc");
  ASSERT_TRUE(result.ok);
  EXPECT_TRUE(result.commit.duplicate);
  EXPECT_EQ(receipt(c.commit_id)["status"], "duplicate");
}

TEST_F(CommitApplyTest, StaleBaseIsAConflict) {
  AppendResult local = local_append(kApplyBlock, "local");
  ASSERT_TRUE(local.ok);
  // "other" and "local" are both 5 bytes long, so the hash alone shows that the base is stale.
  // Generation 1 is not above the block's either, yet the answer is a recorded conflict: the base
  // is judged before the generation.
  CommitInfo c = peer_commit(kApplyBlock, "append", std::string("other"), "!");
  ApplyCommitResult result = apply(c, "!");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.code, ErrorCode::COMMIT_BASE_MISMATCH);
  EXPECT_EQ(result.current_head_hash, local.manifest.head_hash);
  EXPECT_EQ(result.current_size, 5u);
  EXPECT_EQ(result.current_generation, 1u);
  EXPECT_EQ(result.commit.commit_id, c.commit_id);
  EXPECT_EQ(result.manifest.sync_status, "conflict");
  EXPECT_EQ(store_.manifest_file(kApplyBlock)["sync_status"], "conflict");
  EXPECT_EQ(store_.manifest_file(kApplyBlock)["last_sync_error"], "COMMIT_BASE_MISMATCH");
  EXPECT_EQ(receipt(c.commit_id)["status"], "conflict");

  std::ifstream log(store_.data_path("sync/conflicts.jsonl"));
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  json record = json::parse(line);
  // Left is the commit the block was at, right the one that came in. The incoming size is the 5
  // bytes of "other" plus "!".
  EXPECT_EQ(record["left_commit_id"], local.commit.commit_id);
  EXPECT_EQ(record["right_commit_id"], c.commit_id);
  EXPECT_EQ(record["details"]["incoming_size"], 6);
  // One refusal adds one line to the log.
  EXPECT_FALSE(std::getline(log, line));
  EXPECT_EQ(store_.body_text(kApplyBlock), "local");
}

// One refusal per row: the state before, the commit and payload sent, what
// comes back and which receipt is left.
struct RefusalCase {
  const char* name;
  // Brings the block into its state before the commit; nullptr leaves it absent.
  std::function<void(CommitApplyTest*)> setup;
  // A function, so the commit and its payload, over 4 MiB in one row, are built when the row runs
  // and not when the tests are registered.
  std::function<std::pair<CommitInfo, std::string>()> commit;
  ErrorCode code;
  const char* receipt_status;  // nullptr: no receipt
  const char* reason;          // nullptr: no details
};

class CommitApplyRefusalTest : public CommitApplyTest,
                               public ::testing::WithParamInterface<RefusalCase> {
 public:
  void run_case() {
    const auto& c = GetParam();
    if (c.setup) c.setup(this);
    auto [commit, payload] = c.commit();
    // Also covers a block that does not exist: body_text gives a marker text for it, which must be
    // the same afterwards.
    const std::string before = store_.body_text(commit.block_id);
    ApplyCommitResult result = apply(commit, payload);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(store_.body_text(commit.block_id), before);
    json r = receipt(commit.commit_id);
    if (c.receipt_status == nullptr) {
      EXPECT_TRUE(r.is_null()) << r.dump();
    } else {
      EXPECT_EQ(r["status"], c.receipt_status);
      if (c.reason != nullptr) {
        EXPECT_EQ(r["details"]["reason"], c.reason) << r.dump();
      }
    }
    // A refused commit gets no journal record, so a later attempt cannot be taken for a duplicate.
    EXPECT_FALSE(store_.commit_record(commit.commit_id).is_object());
  }
};

TEST_P(CommitApplyRefusalTest, RefusesAndLeavesTheBlock) { run_case(); }

// Each row breaks one rule, and several also fix the order of the checks by breaking a second that
// is answered later. The receipt tells the outcomes apart: "rejected" with a reason, "conflict"
// for a stale base, or none at all when the commit is turned away before the inbox records it.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CommitApplyRefusalTest,
    ::testing::Values(
        RefusalCase{"LeaseEpochBehind",
                    [](CommitApplyTest* t) { t->seed_abc(); },
                    [] {
                      // Base "abc" and generation 2 both fit the seeded block, so epoch 3 against
                      // the block's 5 is the sole ground for refusal.
                      CommitInfo c = peer_commit(kApplyBlock, "append", std::string("abc"), "d", 2);
                      c.lease_epoch = 3;
                      c.commit_id = compute_commit_id(c);
                      return std::make_pair(c, std::string("d"));
                    },
                    ErrorCode::FENCING_TOKEN_EXPIRED, "rejected", "fencing_token_expired"},
        RefusalCase{"PayloadHashDiffers", nullptr,
                    [] {
                      // The commit is made for "x" but sent with "y", so the payload does not hash
                      // to body_hash.
                      return std::make_pair(peer_commit(kApplyBlock, "append", std::nullopt, "x"),
                                            std::string("y"));
                    },
                    ErrorCode::BAD_CHUNK_HASH, "rejected", "body_hash_mismatch"},
        RefusalCase{"SealClaimedWithoutLink", nullptr,
                    [] {
                      // This kind of block can be sealed, but the payload "x" has no chain link to
                      // back the claim.
                      CommitInfo c = peer_commit(kApplyMetaBlock, "append", std::nullopt, "x");
                      c.meta_chain_sealed = true;
                      c.commit_id = compute_commit_id(c);
                      return std::make_pair(c, std::string("x"));
                    },
                    ErrorCode::INVALID_PAYLOAD, nullptr, nullptr},
        RefusalCase{"UnsupportedOpOnMatchingBase", nullptr,
                    [] {
                      // The block is absent and so is the base, so the commit gets as far as its
                      // op and is refused for that.
                      return std::make_pair(peer_commit(kApplyBlock, "truncate", std::nullopt, "x"),
                                            std::string("x"));
                    },
                    ErrorCode::INVALID_INPUT, "rejected", "unsupported_op"},
        RefusalCase{"UnsupportedOpOnOtherBase",
                    [](CommitApplyTest* t) { t->seed_abc(); },
                    [] {
                      // The same commit against a block holding "abc": the stale base is answered
                      // first and the op is not reached.
                      return std::make_pair(peer_commit(kApplyBlock, "truncate", std::nullopt, "x"),
                                            std::string("x"));
                    },
                    ErrorCode::COMMIT_BASE_MISMATCH, "conflict", nullptr},
        RefusalCase{"NewHeadDiffers", nullptr,
                    [] {
                      CommitInfo c = peer_commit(kApplyBlock, "append", std::nullopt, "x");
                      // Has the form of a hash but is not that of "x", so the body that results
                      // from the append does not match it.
                      c.new_head_hash = std::string(64, 'a');
                      c.commit_id = compute_commit_id(c);
                      return std::make_pair(c, std::string("x"));
                    },
                    ErrorCode::BAD_CHUNK_HASH, "rejected", "new_head_mismatch"},
        RefusalCase{"TooLarge", nullptr,
                    [] {
                      // One byte over the limit of 4194304.
                      const std::string big(4194305, 'b');
                      return std::make_pair(peer_commit(kApplyBlock, "write_full", std::nullopt, big),
                                            big);
                    },
                    ErrorCode::BLOCK_TOO_LARGE, "rejected", "block_too_large"},
        RefusalCase{"MergeableOntoLinearBlock",
                    [](CommitApplyTest* t) { t->seed_abc(); },
                    [] {
                      // The seeded block is linear. The base does not match either, but the mode
                      // is answered first, as a rejection and not as a recorded conflict.
                      CommitInfo c = peer_commit(kApplyBlock, "append", std::nullopt, "m");
                      c.consistency_mode = "mergeable_append";
                      c.commit_id = compute_commit_id(c);
                      return std::make_pair(c, std::string("m"));
                    },
                    ErrorCode::CONFLICT, "rejected", "consistency_mode_mismatch"},
        RefusalCase{"EntryHashDiffers", nullptr,
                    [] {
                      // The entry's payload hash and size are right; its own hash is made up.
                      CommitInfo c = peer_commit(kApplyBlock, "append", std::nullopt, "m");
                      c.consistency_mode = "mergeable_append";
                      AppendEntry e;
                      e.payload_hash = c.body_hash;
                      e.size_bytes = 1;
                      e.origin_node_id = "peer-1";
                      e.entry_hash = std::string(64, 'e');
                      c.mergeable_entry = e;
                      c.commit_id = compute_commit_id(c);
                      return std::make_pair(c, std::string("m"));
                    },
                    ErrorCode::BAD_ENTRY_HASH, "rejected", "entry_hash_mismatch"},
        RefusalCase{"EntryPayloadDiffers", nullptr,
                    [] {
                      // The entry claims 7 bytes for a payload of 1. Its own hash is left unset,
                      // yet the reason names the payload, which is therefore compared first.
                      CommitInfo c = peer_commit(kApplyBlock, "append", std::nullopt, "m");
                      c.consistency_mode = "mergeable_append";
                      AppendEntry e;
                      e.payload_hash = c.body_hash;
                      e.size_bytes = 7;
                      c.mergeable_entry = e;
                      c.commit_id = compute_commit_id(c);
                      return std::make_pair(c, std::string("m"));
                    },
                    ErrorCode::BAD_ENTRY_HASH, "rejected", "entry_payload_mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

// Epoch 0 is a commit made without a lease: it passes the fence but leaves
// the block's epoch where it was, so the fence still holds afterwards.
TEST_F(CommitApplyTest, LeaseEpochZeroPassesTheFencingTestAndKeepsTheEpoch) {
  seed_abc();
  // The lease epoch is left at its default of 0.
  CommitInfo c = peer_commit(kApplyBlock, "append", std::string("abc"), "d", 2);
  ApplyCommitResult applied = apply(c, "d");
  ASSERT_TRUE(applied.ok);
  EXPECT_EQ(store_.body_text(kApplyBlock), "abcd");
  EXPECT_EQ(applied.manifest.lease_epoch, 5u);
  EXPECT_EQ(store_.manifest_file(kApplyBlock)["lease_epoch"], 5);

  // Fits the block's new base "abcd" and goes above its generation 2, so the epoch is what stops
  // it. Had the commit before it lowered the epoch to 0, this one would be applied.
  CommitInfo stale = peer_commit(kApplyBlock, "append", std::string("abcd"), "e", 3);
  stale.lease_epoch = 3;
  stale.commit_id = compute_commit_id(stale);
  ApplyCommitResult fenced = apply(stale, "e");
  EXPECT_EQ(fenced.code, ErrorCode::FENCING_TOKEN_EXPIRED);
  EXPECT_EQ(fenced.current_generation, 2u);
  EXPECT_EQ(store_.body_text(kApplyBlock), "abcd");
}

// A local change made without a lease (epoch 0) keeps the block's epoch, so
// a peer commit under an older lease is still fenced after it.
void CommitApplyTest::expect_epoch_kept_by(const std::function<bool()>& local_change) {
  seed_abc();  // lease epoch 5
  // The change must leave the body at "abcd" and the generation at 2; otherwise the stale commit
  // below would be refused for its base or generation and the fence would go untested.
  ASSERT_TRUE(local_change());
  EXPECT_EQ(store_.manifest_file(kApplyBlock)["lease_epoch"], 5);

  CommitInfo stale = peer_commit(kApplyBlock, "append", std::string("abcd"), "e", 3);
  stale.lease_epoch = 3;
  stale.commit_id = compute_commit_id(stale);
  EXPECT_EQ(apply(stale, "e").code, ErrorCode::FENCING_TOKEN_EXPIRED);
  EXPECT_EQ(store_.body_text(kApplyBlock), "abcd");
}

TEST_F(CommitApplyTest, LocalAppendNeverLowersTheLeaseEpoch) {
  expect_epoch_kept_by([this] { return local_append(kApplyBlock, "d").ok; });
}

TEST_F(CommitApplyTest, LocalWriteNeverLowersTheLeaseEpoch) {
  expect_epoch_kept_by([this] {
    // A full write gives the whole new body, so it repeats "abc" where the append above sends just
    // "d".
    return BlockWriter(store_.context()).do_write(kApplyBlock, bytes_of("abcd"), {}).ok;
  });
}

// A linear commit must name a generation above the block's: otherwise it is
// answered like a stale base, with the block's state, and leaves nothing
// behind (no receipt, no conflict mark, no journal record).
TEST_F(CommitApplyTest, LinearGenerationNotAboveTheBlocksIsRefusedUnwritten) {
  seed_abc();  // generation 1
  ASSERT_TRUE(local_append(kApplyBlock, "d").ok);  // generation 2
  // The base is right each time, so the generation decides: below the block's 2, and equal to it,
  // are both refused.
  for (std::uint64_t generation : {0u, 1u, 2u}) {
    CommitInfo c = peer_commit(kApplyBlock, "write_full", std::string("abcd"), "new", generation);
    ApplyCommitResult result = apply(c, "new");
    EXPECT_EQ(result.code, ErrorCode::COMMIT_BASE_MISMATCH) << generation;
    EXPECT_EQ(result.refusal_reason, "generation not above the block's");
    EXPECT_EQ(result.current_head_hash, hex_of(bytes_of("abcd")));
    EXPECT_EQ(result.current_size, 4u);
    EXPECT_EQ(result.current_generation, 2u);
    // Unlike a stale base, which leaves a "conflict" receipt, a log line and a marked manifest.
    EXPECT_TRUE(receipt(c.commit_id).is_null()) << generation;
    EXPECT_FALSE(store_.commit_record(c.commit_id).is_object());
  }
  EXPECT_NE(store_.manifest_file(kApplyBlock)["sync_status"], "conflict");
  EXPECT_FALSE(std::filesystem::exists(store_.data_path("sync/conflicts.jsonl")));
  // The same change with the next generation, 3, is taken, which shows that nothing from the
  // refusals stands in its way.
  ApplyCommitResult applied =
      apply(peer_commit(kApplyBlock, "write_full", std::string("abcd"), "new", 3), "new");
  ASSERT_TRUE(applied.ok);
  EXPECT_EQ(applied.manifest.generation, 3u);
}

// A retry of a commit the block took is a duplicate whatever happened to the
// block since: a later commit raising the epoch or sealing the chain, or
// (for one answered duplicate because the block had its head) later writes.
// No receipt turns it into "rejected" and the block is never marked.
TEST_F(CommitApplyTest, RetriesOfTakenCommitsStayDuplicates) {
  // Sends the commit again and checks that the answer is "duplicate" and that the journal record
  // from the first time still stands. A failed ASSERT in here leaves just the lambda, so the
  // scenarios after it still run.
  const auto expect_duplicate = [&](const CommitInfo& c, const std::string& payload,
                                    const char* name) {
    ApplyCommitResult again = apply(c, payload);
    ASSERT_TRUE(again.ok) << name << " " << static_cast<int>(again.code);
    EXPECT_TRUE(again.commit.duplicate) << name;
    EXPECT_EQ(receipt(c.commit_id)["status"], "duplicate") << name;
    EXPECT_EQ(store_.commit_record(c.commit_id)["status"], "applied_local") << name;
    EXPECT_NE(store_.manifest_file(c.block_id)["sync_status"], "conflict") << name;
  };

  // Fenced since: C1 at epoch 2, then C2 at epoch 5.
  CommitInfo c1 = peer_commit(kApplyBlock, "append", std::nullopt, "abc", 1);
  c1.lease_epoch = 2;
  c1.commit_id = compute_commit_id(c1);
  ASSERT_TRUE(apply(c1, "abc").ok);
  CommitInfo c2 = peer_commit(kApplyBlock, "append", std::string("abc"), "d", 2);
  c2.lease_epoch = 5;
  c2.commit_id = compute_commit_id(c2);
  ASSERT_TRUE(apply(c2, "d").ok);
  // By now c1 would fail on three counts: epoch 2 is below 5, its base is no longer the block's,
  // and generation 1 is below 2. Looking for a taken commit therefore has to come before these
  // checks.
  expect_duplicate(c1, "abc", "FencedSince");

  // Sealed since.
  const Bytes link = test::meta_chain_link();
  const std::string link_text(link.begin(), link.end());
  CommitInfo open = peer_commit(kApplyMetaBlock, "write_full", std::nullopt, "chain", 1);
  ASSERT_TRUE(apply(open, "chain").ok);
  // Appends a real link and claims the seal. From here on the block refuses new content, but the
  // earlier commit must still be recognised.
  CommitInfo seal = peer_commit(kApplyMetaBlock, "append", std::string("chain"), link_text, 2);
  seal.meta_chain_sealed = true;
  seal.commit_id = compute_commit_id(seal);
  ASSERT_TRUE(apply(seal, link_text).ok);
  expect_duplicate(open, "chain", "SealedSince");

  // Answered duplicate by its head, then written over locally.
  const std::string block = "0c23456789abcdef";
  ASSERT_TRUE(local_append(block, "b0").ok);
  ASSERT_TRUE(local_append(block, "b1").ok);
  // The block reached "b0b1" through local appends, whose commits carry another origin and so
  // another id. The peer's commit is recognised by the head it leads to, not by its id.
  CommitInfo b1 = peer_commit(block, "append", std::string("b0"), "b1", 2);
  ApplyCommitResult by_head = apply(b1, "b1");
  ASSERT_TRUE(by_head.ok);
  EXPECT_TRUE(by_head.commit.duplicate);
  // Although no body was written, the commit is journalled as applied. The next append moves the
  // head away, and then this record is all that can identify a retry.
  EXPECT_EQ(store_.commit_record(b1.commit_id)["status"], "applied_local");
  EXPECT_EQ(store_.commit_record(b1.commit_id)["outbox_required"], false);
  EXPECT_FALSE(store_.has_outbox(b1.commit_id));
  ASSERT_TRUE(local_append(block, "b2").ok);
  expect_duplicate(b1, "b1", "DuplicateByHeadThenWritten");
  // The retry did not append "b1" a second time.
  EXPECT_EQ(store_.body_text(block), "b0b1b2");
}

// A repair replaces the body as a full write does, so it gets the seal its
// body has: claimed or not, the block is sealed afterwards and a later write
// is refused, with or without the manifest cache.
TEST_F(CommitApplyTest, RepairSealsAsAFullWriteDoes) {
  const Bytes link = test::meta_chain_link();
  const std::string sealed_chain = "chain" + std::string(link.begin(), link.end());
  for (bool cache : {false, true}) {
    for (bool claimed : {false, true}) {
      // A new store for each of the four combinations, since a block sealed in one would refuse
      // the commit of the next.
      AppendStore store({.cache = cache});
      CommitInfo c = peer_commit(kApplyMetaBlock, "repair", std::nullopt, sealed_chain);
      c.meta_chain_sealed = claimed;
      c.commit_id = compute_commit_id(c);
      ApplyCommitResult result =
          CommitApply(store.context()).run(commit_to_json(c), bytes_of(sealed_chain));
      ASSERT_TRUE(result.ok) << cache << claimed << " " << static_cast<int>(result.code);
      // Holds for the unclaimed case as well: the seal comes from the link in the body, not from
      // the flag in the commit.
      EXPECT_TRUE(result.manifest.meta_chain_sealed);
      EXPECT_EQ(store.manifest_file(kApplyMetaBlock)["meta_chain_sealed"], true);
      WriteResult later = BlockWriter(store.context()).do_write(kApplyMetaBlock, bytes_of("x"), {});
      EXPECT_EQ(later.code, ErrorCode::META_CHAIN_PARENT_SEALED) << cache << claimed;
      EXPECT_EQ(store.body_text(kApplyMetaBlock), sealed_chain);
    }
  }
}

// "created_at_us" is outside the commit id: two commits of one id that
// differ only there must make the same entry, or the one applied first
// decides the block's content and the other is skipped as a duplicate.
TEST_F(CommitApplyTest, EntryMadeFromTheCommitDependsOnlyOnWhatItsIdCovers) {
  CommitInfo genuine = peer_commit(kApplyBlock, "append", std::nullopt, "m1");
  genuine.consistency_mode = "mergeable_append";
  genuine.client_microtimestamp = 1700000000000999;
  genuine.commit_id = compute_commit_id(genuine);
  CommitInfo altered = genuine;
  // Changes the time without computing the id again; the assertion below confirms that the id is
  // the same.
  altered.created_at_us = 1;
  ASSERT_EQ(compute_commit_id(altered), genuine.commit_id);

  // The altered commit goes to one store and the genuine one to the other, as if two nodes had
  // each received a different copy.
  ApplyCommitResult first = apply(altered, "m1");
  ASSERT_TRUE(first.ok);
  AppendStore other;
  ApplyCommitResult second =
      CommitApply(other.context()).run(commit_to_json(genuine), bytes_of("m1"));
  ASSERT_TRUE(second.ok);
  ASSERT_EQ(first.manifest.append_entries.size(), 1u);
  ASSERT_EQ(second.manifest.append_entries.size(), 1u);
  EXPECT_EQ(first.manifest.append_entries[0].entry_hash,
            second.manifest.append_entries[0].entry_hash);
  // The entry takes its time from the client time, which the id covers. Had it used created_at_us,
  // one store would hold 1 here and the two content hashes would differ.
  EXPECT_EQ(first.manifest.append_entries[0].origin_hlc, genuine.client_microtimestamp);
  EXPECT_EQ(first.manifest.content_hash, second.manifest.content_hash);
  EXPECT_TRUE(apply(genuine, "m1").commit.duplicate);
}

TEST_F(CommitApplyTest, SealingLinkMayPassTheLimitAndSealsTheBlock) {
  const Bytes link = test::meta_chain_link();
  const std::string link_text(link.begin(), link.end());
  // Fills the block to exactly the limit, so that any append goes over it.
  const std::string full(4194304, 'f');
  ASSERT_TRUE(apply(peer_commit(kApplyMetaBlock, "write_full", std::nullopt, full), full).ok);
  // This append passes the limit and is accepted because it seals the block. The seal is claimed
  // in the commit and backed by the link in the payload.
  CommitInfo c = peer_commit(kApplyMetaBlock, "append", full, link_text, 2);
  c.meta_chain_sealed = true;
  c.commit_id = compute_commit_id(c);
  ApplyCommitResult sealed = apply(c, link_text);
  ASSERT_TRUE(sealed.ok) << static_cast<int>(sealed.code);
  EXPECT_TRUE(sealed.manifest.meta_chain_sealed);
  EXPECT_EQ(sealed.manifest.size_bytes, full.size() + link.size());

  // Base and generation are right, and the block is over the limit too, but the seal is what gets
  // reported.
  CommitInfo later = peer_commit(kApplyMetaBlock, "append", full + link_text, "x", 3);
  EXPECT_EQ(apply(later, "x").code, ErrorCode::META_CHAIN_PARENT_SEALED);
}

TEST_F(CommitApplyTest, MergeableCommitWithoutEntryIsMergedOnce) {
  CommitInfo c = peer_commit(kApplyBlock, "append", std::nullopt, "m1");
  c.consistency_mode = "mergeable_append";
  c.commit_id = compute_commit_id(c);
  ApplyCommitResult first = apply(c, "m1");
  ASSERT_TRUE(first.ok);
  ASSERT_EQ(first.manifest.append_entries.size(), 1u);
  const AppendEntry& entry = first.manifest.append_entries[0];
  // The commit brought no entry, so one is made from its fields. Both time arguments are the
  // client time.
  EXPECT_EQ(entry.entry_hash, append_entry_hash(kApplyBlock, c.body_hash, {},
                                                c.client_microtimestamp,
                                                c.client_microtimestamp, "peer-1"));
  EXPECT_EQ(entry.commit_id, c.commit_id);
  // The journal keeps the entry, so recovery can rebuild the list.
  EXPECT_EQ(store_.commit_record(c.commit_id)["mergeable_entry"]["entry_hash"], entry.entry_hash);

  // Another commit carrying the same entry adds no second one.
  CommitInfo again = c;
  // Another generation gives another id, so the journal does not know this commit. The entry made
  // from it has the same hash as before, because the generation is not part of it.
  again.generation = 7;
  again.commit_id = compute_commit_id(again);
  ApplyCommitResult second = apply(again, "m1");
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.manifest.append_entries.size(), 1u);
  // The manifest moves on to generation 7 although no entry was added. The base is still that of
  // an absent block, which would be a conflict for a linear commit but does not stop a mergeable
  // one.
  EXPECT_EQ(second.manifest.generation, 7u);
  EXPECT_EQ(store_.body_text(kApplyBlock), "m1");
}

TEST_F(CommitApplyTest, MergeableCommitsConvergeWhateverTheOrder) {
  // The number serves as the generation and, through it, as the client time, so the two commits
  // get different entries.
  auto make = [](const std::string& payload, std::uint64_t t) {
    CommitInfo c = peer_commit(kApplyBlock, "append", std::nullopt, payload, t);
    c.consistency_mode = "mergeable_append";
    c.commit_id = compute_commit_id(c);
    return c;
  };
  CommitInfo a = make("aa", 1), b = make("b", 2);
  ASSERT_TRUE(apply(a, "aa").ok);
  ASSERT_TRUE(apply(b, "b").ok);
  AppendStore other;
  // The reverse order gives this store generation 2 first and then 1. That is allowed here, as the
  // rule that a generation must rise is for linear commits.
  ASSERT_TRUE(CommitApply(other.context()).run(commit_to_json(b), bytes_of("b")).ok);
  ApplyCommitResult last = CommitApply(other.context()).run(commit_to_json(a), bytes_of("aa"));
  ASSERT_TRUE(last.ok);
  // The body is put together from the merged entries and not in order of arrival, so both stores
  // end with the same bytes and the same content hash.
  EXPECT_EQ(store_.body_text(kApplyBlock), other.body_text(kApplyBlock));
  EXPECT_EQ(store_.manifest_file(kApplyBlock)["content_hash"],
            other.manifest_file(kApplyBlock)["content_hash"]);
}

// A peer's commit is outside input: malformed ids and documents are refused
// before any file is touched, without a receipt and without an exception.
TEST_F(CommitApplyTest, MalformedCommitsAreRefusedBeforeAnyFileAccess) {
  CommitInfo good = peer_commit(kApplyBlock, "append", std::nullopt, "x");
  struct Case {
    const char* name;
    json document;
    ErrorCode code;
  };
  // Replaces one field of a valid document, so the case fails for that field. The id is not
  // computed again: form is checked before the id is compared with the content.
  auto with = [&](const char* key, json value) {
    json doc = commit_to_json(good);
    doc[key] = std::move(value);
    return doc;
  };
  const Case cases[] = {
      {"NotAnObject", json::array({1, 2}), ErrorCode::INVALID_PAYLOAD},
      {"SealNotBoolean", with("meta_chain_sealed", "yes"), ErrorCode::INVALID_PAYLOAD},
      {"SealNull", with("meta_chain_sealed", nullptr), ErrorCode::INVALID_PAYLOAD},
      {"EmptyId", with("commit_id", ""), ErrorCode::INVALID_INPUT},
      {"PathId", with("commit_id", "../../../etc/passwd"), ErrorCode::INVALID_INPUT},
      {"UppercaseId", with("commit_id", std::string(64, 'A')), ErrorCode::INVALID_INPUT},
      {"ShortId", with("commit_id", std::string(63, 'a')), ErrorCode::INVALID_INPUT},
      {"BadBlockId", with("block_id", "0A23456789abcdef"), ErrorCode::BLOCK_ID_INVALID},
  };
  for (const auto& c : cases) {
    ApplyCommitResult result = apply_json(c.document, "x");
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.code, c.code) << c.name;
    // The directories themselves must be absent, which is stricter than looking for single files.
    // It works over the whole loop because no case creates them; an accepted one would make the
    // later cases fail as well.
    EXPECT_FALSE(std::filesystem::exists(store_.data_dir())) << c.name;
    EXPECT_FALSE(std::filesystem::exists(store_.blocks_dir())) << c.name;
  }
}

// A peer's commit is checked against itself before anything is written: an
// id made for other content would later let the inbox pass the genuine
// commit of that id off as a duplicate, and a generation at the top of the
// range would wrap on the next local write.
TEST_F(CommitApplyTest, CommitsThatAreNotTheirOwnAreRefusedUnwritten) {
  const CommitInfo genuine = peer_commit(kApplyBlock, "append", std::nullopt, "x");
  // Computes the id again for the new generation, so the commit matches itself and is refused for
  // its range alone.
  const auto regenerated = [&](std::uint64_t generation) {
    CommitInfo c = genuine;
    c.generation = generation;
    c.commit_id = compute_commit_id(c);
    return c;
  };
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    CommitInfo commit;
    const char* reason;  // nullptr: applied
  };
  CommitInfo other_id = genuine;
  // A well-formed id of a real commit, but one made for the payload "y".
  other_id.commit_id = peer_commit(kApplyBlock, "append", std::nullopt, "y").commit_id;
  CommitInfo changed_after = genuine;
  // The origin is covered by the id, so changing it afterwards breaks the match.
  changed_after.origin_node_id = "peer-2";
  const Case cases[] = {
      {"IdOfAnotherCommit", other_id, "commit_id does not match the commit"},
      {"FieldChangedAfterTheId", changed_after, "commit_id does not match the commit"},
      {"TopGeneration", regenerated(top), "generation leaves no room for later writes"},
      {"GenerationPastTheRange", regenerated(kMaxPeerGeneration + 1),
       "generation leaves no room for later writes"},
  };
  for (const auto& c : cases) {
    ApplyCommitResult result = apply(c.commit, "x");
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.code, ErrorCode::INVALID_INPUT) << c.name;
    EXPECT_EQ(result.refusal_reason, c.reason) << c.name;
    EXPECT_FALSE(std::filesystem::exists(store_.data_dir())) << c.name;
    EXPECT_FALSE(std::filesystem::exists(store_.blocks_dir())) << c.name;
  }
  // The genuine commit of the forged id is still applied, not a duplicate.
  ApplyCommitResult applied = apply(genuine, "x");
  // Runs after the loop on the same store, so it also shows that the refused commits left nothing
  // that could be mistaken for this one.
  ASSERT_TRUE(applied.ok);
  EXPECT_FALSE(applied.commit.duplicate);
  EXPECT_EQ(applied.refusal_reason, "");
  // The last generation in range is taken.
  CommitInfo last = peer_commit(kApplyBlock, "append", std::string("x"), "z", kMaxPeerGeneration);
  // The limit itself is allowed; one more was refused above.
  ApplyCommitResult at_limit = apply(last, "z");
  ASSERT_TRUE(at_limit.ok);
  EXPECT_EQ(at_limit.manifest.generation, kMaxPeerGeneration);
}

// What this node journals for its own writes is what a peer checks: every
// kind of local commit carries the id of its own canonical text and applies
// on another node.
TEST_F(CommitApplyTest, LocalCommitRecordsApplyOnAnotherNode) {
  // The mergeable steps get a block of their own, because a block that is already linear refuses
  // mergeable commits.
  const std::string block = "0b23456789abcdef";
  CommitOptions mergeable;
  // Local options say "mergeable", while the peer commits built above carry "mergeable_append".
  mergeable.consistency_mode = "mergeable";
  struct Step {
    const char* name;
    std::string payload;
    // Makes the local change when called. The loop makes one and sends it on before the next, so
    // the other store follows step by step and finds each base in place.
    std::function<CommitInfo()> commit;
  };
  const auto append = [&](const std::string& id, const std::string& bytes, CommitOptions o) {
    AppendResult r = local_append(id, bytes, std::move(o));
    EXPECT_TRUE(r.ok);
    return r.commit;
  };
  const Step steps[] = {
      {"Append", "abc", [&] { return append(kApplyBlock, "abc", {}); }},
      {"AppendOnto", "def", [&] { return append(kApplyBlock, "def", {}); }},
      {"MergeableAppend", "m1", [&] { return append(block, "m1", mergeable); }},
      {"MergeableAppendOnto", "m2", [&] { return append(block, "m2", mergeable); }},
      {"WriteFull", "whole body", [&] {
         WriteResult r = BlockWriter(store_.context()).do_write(kApplyBlock, bytes_of("whole body"), {});
         EXPECT_TRUE(r.ok);
         return r.commit;
       }},
  };
  AppendStore other;
  for (const auto& step : steps) {
    const CommitInfo made = step.commit();
    // Read back from the journal instead of using the commit just returned, since the record is
    // what a peer receives. The id must survive this trip through JSON.
    const std::optional<CommitInfo> journalled =
        commit_from_json(store_.commit_record(made.commit_id));
    ASSERT_TRUE(journalled) << step.name;
    EXPECT_EQ(compute_commit_id(*journalled), made.commit_id) << step.name;
    ApplyCommitResult result = CommitApply(other.context())
                                   .run(store_.commit_record(made.commit_id), bytes_of(step.payload));
    // EXPECT lets the later steps run, and the refusal reason tells which check the other node
    // failed.
    EXPECT_TRUE(result.ok) << step.name << " " << static_cast<int>(result.code) << " "
                           << result.refusal_reason;
  }
  EXPECT_EQ(other.body_text(kApplyBlock), "whole body");
  // Compared with the first store rather than with a fixed text, so the test does not depend on
  // the order in which the two entries are merged.
  EXPECT_EQ(other.body_text(block), store_.body_text(block));
}

TEST_F(CommitApplyTest, TextThatIsNotUtf8IsRefusedNotThrown) {
  CommitInfo c = peer_commit(kApplyBlock, "append", std::nullopt, "x");
  c.origin_node_id = "\xff\xfe";
  // The id matches the odd text, so the commit is refused for its encoding and not for a wrong id.
  // A JSON value can hold such bytes, but nlohmann::json throws when asked to write them out, and
  // that must come back as an ordinary refusal.
  c.commit_id = compute_commit_id(c);
  ApplyCommitResult result = apply(c, "x");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.code, ErrorCode::INVALID_PAYLOAD);
  // The text body_text gives for a block that has no body file.
  EXPECT_EQ(store_.body_text(kApplyBlock), "<none>");
}

}  // namespace
}  // namespace qel::storage
