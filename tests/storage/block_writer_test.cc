/*
 * Writes blocks synchronously through a store opened on a temporary fixture and checks the
 * returned WriteResult against what is on disk: body, manifest, journal record, outbox record and
 * chunk. The fixture opens the store in SetUp with a 64-byte limit, and tests that change the
 * config or a manifest file open it again so that no cached state is used. Several tests depend on
 * the order of their writes, because each accepted write raises the generation and becomes the
 * base of the next. Refusals are checked by code and by the current state they hand back.
 */
#include "storage/block_writer.h"

#include <gtest/gtest.h>

#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/manifest_store.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::kId;
using test::meta_chain_link;

// The seal test shows that this id can be sealed by a chain link at the end of the body, while kId
// with the same body is not.
constexpr const char* kMetaId = "fffc0123456789ab";

class BlockWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Small enough that a body of 65 bytes tests the limit; it is set before the store is opened.
    fixture_.config().max_block_bytes = 64;
    fixture_.open();
  }
  BlockStore& store() { return fixture_.store(); }
  WriteResult write(const std::string& text, CommitOptions options = {}) {
    return store().do_write(kId, bytes_of(text), std::move(options));
  }
  // Writes the bytes to a new file under the fixture root and returns its path. The counter gives
  // each call its own name, because a staged write removes the file it is given. The check is
  // EXPECT since ASSERT cannot be used in a function that returns a value.
  std::string stage(const Bytes& bytes) {
    auto path = fixture_.root() / ("staged-" + std::to_string(staged_++));
    EXPECT_TRUE(atomic_write_file(path, bytes));
    return path.string();
  }

  test::StoreFixture fixture_;
  int staged_ = 0;
};

TEST_F(BlockWriterTest, WriteJournalsTheCommitAndLeavesADirtyManifest) {
  WriteResult r = write("hello");
  ASSERT_TRUE(r.ok);
  // A successful write still carries INTERNAL_ERROR as its code, so ok has to be read before code
  // means anything.
  EXPECT_EQ(r.code, ErrorCode::INTERNAL_ERROR);
  EXPECT_EQ(r.bytes, 5u);
  const CommitInfo& c = r.commit;
  EXPECT_EQ(c.op, "write_full");
  EXPECT_EQ(c.status, "applied_local");
  EXPECT_TRUE(c.outbox_required);
  EXPECT_EQ(c.generation, 1u);
  EXPECT_EQ(c.base_head_hash, "");
  EXPECT_EQ(c.body_hash, sha3_256_hex(bytes_of("hello")));
  // The payload of a full write is the whole body, so the payload hash and the new head are the
  // same digest.
  EXPECT_EQ(c.new_head_hash, c.body_hash);
  EXPECT_EQ(c.content_hash, linear_content_hash(bytes_of("hello")));
  EXPECT_EQ(c.commit_id, compute_commit_id(c));
  // The state hash takes in the commit id, so the id has to be known first. The 5 is the size and
  // the 1 the generation.
  EXPECT_EQ(c.state_hash, linear_state_hash(kId, c.content_hash, 5, 1, c.commit_id));
  EXPECT_EQ(c.payload_ref, "sync/chunks/" + c.body_hash);
  EXPECT_EQ(c.origin_node_id, "local");
  // The options named no client time, so the commit's creation time stands in for it.
  EXPECT_EQ(c.client_microtimestamp, c.created_at_us);
  EXPECT_EQ(r.manifest.sync_status, "dirty");
  EXPECT_EQ(r.manifest.last_commit_id, c.commit_id);
  EXPECT_EQ(r.manifest.state_hash, c.state_hash);

  EXPECT_EQ(read_file_bytes(fixture_.body_path(kId)), bytes_of("hello"));
  EXPECT_EQ(load_manifest(kId, fixture_.body_path(kId)), r.manifest);
  // One write leaves four things besides the body: the manifest, an applied journal record, an
  // outbox record for sending it on, and the payload stored under its hash.
  EXPECT_EQ(journal_commit_state(fixture_.data_dir(), c.commit_id), JournalledCommit::applied);
  EXPECT_TRUE(fs::exists(outbox_record_path(fixture_.data_dir(), c.commit_id)));
  EXPECT_EQ(read_file_bytes(fs::path(fixture_.data_dir()) / c.payload_ref), bytes_of("hello"));

  // Equal bytes do not make a duplicate: this write has the first one's head as its base and
  // generation 2, so it is a commit of its own.
  WriteResult second = write("hello");
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.commit.generation, 2u);
  EXPECT_EQ(second.commit.base_head_hash, c.new_head_hash);
  EXPECT_FALSE(second.commit.duplicate);
}

// The flag is separate from the size because 0 is a valid expectation; with the flag off the size
// is ignored.
CommitOptions expect_size(bool has, std::uint64_t size) {
  CommitOptions options;
  options.has_expected_size = has;
  options.expected_size = size;
  return options;
}

CommitOptions expect_base(const std::string& base) {
  CommitOptions options;
  options.base_head_hash = base;
  return options;
}

TEST_F(BlockWriterTest, PreconditionsRefuseWithTheCurrentState) {
  const std::string head = sha3_256_hex(bytes_of("abc"));
  struct Case {
    const char* name;
    CommitOptions options;
    bool ok;
  };
  // The size cases compare with the 3 bytes of "abc": 4 is refused, but 9 passes where the flag is
  // off. A base of "null" or an empty string asks for no check.
  const Case cases[] = {
      {"size matches", expect_size(true, 3), true},
      {"size differs", expect_size(true, 4), false},
      {"size not asked", expect_size(false, 9), true},
      {"base null", expect_base("null"), true},
      {"base empty", expect_base(""), true},
      {"base matches", expect_base(head), true},
      {"base differs", expect_base(std::string(64, '0')), false},
  };
  for (const auto& c : cases) {
    // Resets the block to "abc" for each case, so head and size are known. The generation is not
    // fixed: the first case uses up 1 and 2, so the second starts at 3, and the check below
    // therefore compares with this result.
    WriteResult before = write("abc");
    ASSERT_TRUE(before.ok);
    WriteResult r = store().do_write(kId, bytes_of("xyz"), c.options);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    if (c.ok) {
      // The current_* fields describe the block to a refused caller and stay unset on success.
      EXPECT_EQ(r.current_head_hash, "") << c.name;
      continue;
    }
    EXPECT_EQ(r.code, ErrorCode::CONFLICT) << c.name;
    EXPECT_EQ(r.current_head_hash, head) << c.name;
    EXPECT_EQ(r.current_size, 3u) << c.name;
    EXPECT_EQ(r.current_generation, before.manifest.generation) << c.name;
    EXPECT_EQ(r.manifest, before.manifest) << c.name;
  }
}

TEST_F(BlockWriterTest, ExpectedSizeZeroAcceptsOnlyAnAbsentOrEmptyBlock) {
  // The absent block counts as size 0 and becomes an empty one, which the next write still finds
  // at 0. That write leaves 1 byte, so the third is refused.
  EXPECT_TRUE(write("", expect_size(true, 0)).ok);
  EXPECT_TRUE(write("a", expect_size(true, 0)).ok);
  EXPECT_EQ(write("b", expect_size(true, 0)).code, ErrorCode::CONFLICT);
}

TEST_F(BlockWriterTest, SizeLimitAndBlockIdAreCheckedFirst) {
  EXPECT_TRUE(store().do_write(kId, Bytes(64, 1), {}).ok);
  WriteResult big = store().do_write(kId, Bytes(65, 1), {});
  EXPECT_EQ(big.code, ErrorCode::BLOCK_TOO_LARGE);
  // The block holds 64 bytes by now, yet the result says 0: a body over the limit is refused
  // without reporting the block's state.
  EXPECT_EQ(big.current_size, 0u);
  // Uppercase hex digits are not accepted in a block id.
  EXPECT_EQ(store().do_write("0123456789ABCDEF", bytes_of("x"), {}).code,
            ErrorCode::BLOCK_ID_INVALID);
}

// A client retry of a commit that was applied but whose manifest update
// was lost: same base, same generation, same client time.
TEST_F(BlockWriterTest, ReplayOfAnAppliedCommitWritesNothing) {
  CommitOptions fixed;
  // A fixed client time lets a later call arrive at the same commit id; otherwise the clock would
  // make each attempt a new commit.
  fixed.client_microtimestamp = 77;
  WriteResult first = write("same", fixed);
  WriteResult second = write("same", fixed);
  ASSERT_TRUE(first.ok && second.ok);
  // Puts generation 1 back while the body and the journal are at generation 2, as if the second
  // manifest update had been lost.
  ASSERT_TRUE(save_manifest(fixture_.body_path(kId), first.manifest));
  fixture_.open();  // drop cached manifests
  // Worked out from the restored manifest, this write has the head of "same" as base, generation 2
  // and time 77. That is the second commit's id, which the journal already knows as applied.
  WriteResult replay = write("same", fixed);
  ASSERT_TRUE(replay.ok);
  EXPECT_TRUE(replay.commit.duplicate);
  EXPECT_EQ(replay.commit.commit_id, second.commit.commit_id);
  EXPECT_EQ(replay.manifest, first.manifest);
  EXPECT_EQ(replay.bytes, 4u);
  // The duplicate does not repair the manifest either: it stays at generation 1 on disk.
  EXPECT_EQ(load_manifest(kId, fixture_.body_path(kId)).generation, 1u);
}

TEST_F(BlockWriterTest, MetaChainLinkSealsTheBlock) {
  fixture_.config().max_block_bytes = 8192;
  fixture_.open();
  Bytes body = bytes_of("prefix");
  Bytes link = meta_chain_link();
  body.insert(body.end(), link.begin(), link.end());
  // No option asks for the seal; it follows from the link at the end of the body.
  WriteResult sealed = store().do_write(kMetaId, body, {});
  ASSERT_TRUE(sealed.ok);
  EXPECT_TRUE(sealed.commit.meta_chain_sealed);
  EXPECT_TRUE(sealed.manifest.meta_chain_sealed);
  WriteResult refused = store().do_write(kMetaId, bytes_of("more"), {});
  EXPECT_EQ(refused.code, ErrorCode::META_CHAIN_PARENT_SEALED);
  EXPECT_EQ(refused.current_head_hash, sealed.manifest.head_hash);
  EXPECT_EQ(refused.current_size, body.size());
  EXPECT_EQ(refused.current_generation, 1u);
  // The same bytes under an ordinary id are stored without a seal.
  EXPECT_FALSE(store().do_write(kId, body, {}).commit.meta_chain_sealed);
}

TEST_F(BlockWriterTest, FullWriteOverAMergeableBlockMakesItLinear) {
  // Built by hand and saved past the store. The entry hash need not be a real digest, because the
  // full write drops the list.
  BlockManifest mergeable;
  mergeable.block_id = kId;
  mergeable.consistency_mode = kMergeableMode;
  mergeable.append_entries.resize(1);
  mergeable.append_entries[0].entry_hash = "e";
  mergeable.entries_count = 1;
  ASSERT_TRUE(atomic_write_file(fixture_.body_path(kId), bytes_of("p")));
  ASSERT_TRUE(save_manifest(fixture_.body_path(kId), mergeable));
  WriteResult r = write("new");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.manifest.consistency_mode, "linear");
  EXPECT_TRUE(r.manifest.append_entries.empty());
  EXPECT_EQ(r.manifest.entries_count, 0u);
}

TEST_F(BlockWriterTest, StagedWriteMatchesTheInMemoryWrite) {
  // The 11 is the length of "staged body"; a staged size that differs is refused, and 0 leaves it
  // unchecked.
  WriteResult from_file = store().do_write_from_file(kId, stage(bytes_of("staged body")), 11, {});
  ASSERT_TRUE(from_file.ok);
  EXPECT_EQ(from_file.bytes, 11u);
  EXPECT_EQ(read_file_bytes(fixture_.body_path(kId)), bytes_of("staged body"));
  EXPECT_EQ(from_file.manifest.content_hash, linear_content_hash(bytes_of("staged body")));
  EXPECT_EQ(from_file.manifest.state_hash,
            linear_state_hash(kId, from_file.manifest.content_hash, 11, 1,
                              from_file.commit.commit_id));
  EXPECT_EQ(load_manifest(kId, fixture_.body_path(kId)), from_file.manifest);
  EXPECT_TRUE(fs::exists(outbox_record_path(fixture_.data_dir(), from_file.commit.commit_id)));
  EXPECT_EQ(read_file_bytes(fs::path(fixture_.data_dir()) / from_file.commit.payload_ref),
            bytes_of("staged body"));
  // Chunks are written through temporary siblings and none is left.
  for (const auto& entry : fs::directory_iterator(chunks_dir(fixture_.data_dir()))) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos);
  }
}

TEST_F(BlockWriterTest, StagedFileIsRemovedOnEveryOutcome) {
  ASSERT_TRUE(write("abc").ok);
  struct Case {
    const char* name;
    std::string id;
    Bytes bytes;
    std::uint64_t expected;
    CommitOptions options;
    ErrorCode code;
    bool ok;
  };
  // The rows share one block, so order matters: after the first it holds the 4 bytes "1234", and
  // the conflict row's expected size of 9 fails against that. The code in the "ok" row is not
  // compared.
  const Case cases[] = {
      {"ok", kId, bytes_of("1234"), 0, {}, ErrorCode::INTERNAL_ERROR, true},
      {"bad id", "nope", bytes_of("1"), 0, {}, ErrorCode::BLOCK_ID_INVALID, false},
      {"size mismatch", kId, bytes_of("12"), 3, {}, ErrorCode::INVALID_INPUT, false},
      {"too large", kId, Bytes(65, 1), 0, {}, ErrorCode::BLOCK_TOO_LARGE, false},
      {"conflict", kId, bytes_of("1"), 0, expect_size(true, 9), ErrorCode::CONFLICT, false},
  };
  for (const auto& c : cases) {
    std::string path = stage(c.bytes);
    WriteResult r = store().do_write_from_file(c.id, path, c.expected, c.options);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.code, c.code) << c.name;
    }
    EXPECT_FALSE(fs::exists(path)) << c.name;
  }
}

}  // namespace
}  // namespace qel::storage
