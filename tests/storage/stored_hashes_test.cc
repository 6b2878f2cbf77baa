// Every hash a change stores is the one a fresh computation over the stored
// body gives: each is computed once per change and reused (commit record,
// manifest, commit id), for writes, writes from a file and linear appends
// on every path, onto a new block and onto an existing one.

#include <filesystem>

#include <gtest/gtest.h>

#include "storage/block_store.h"
#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"
#include "tests/storage/recovery_checks.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::kId;

// Makes one change to a block in each way the store offers, then recomputes every hash from the
// body on disk and compares it with what the store answered and recorded. Each HashCase picks the
// kind of change and whether the block exists beforehand. The test turns that into config flags,
// runs the change, and keeps its commit, whose id then leads to the record file. The manifest is
// checked last against the same body.
enum class StoredChange { write, write_from_file, append_rebuild, append_temp_copy, append_in_place };

struct HashCase {
  const char* name;
  StoredChange change;
  bool existing;  // onto a block already written
};

// GoogleTest finds this overload by argument type and prints the case's name in failure messages
// instead of its raw bytes.
void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }

class StoredHashesTest : public ::testing::TestWithParam<HashCase> {};

TEST_P(StoredHashesTest, EveryStoredHashIsTheBodysOwn) {
  const HashCase& c = GetParam();
  test::StoreFixture fixture;
  // At most one of the two flags is set. An append_rebuild case leaves both off, which is all that
  // sets it apart from the other appends.
  fixture.config().append_fast_path = c.change == StoredChange::append_temp_copy;
  fixture.config().true_append_fast_path = c.change == StoredChange::append_in_place;
  fixture.open();
  BlockStore& store = fixture.store();
  // More than one read piece, so a pass that stops early shows.
  Bytes data(300 * 1024);
  // The cast keeps the low 8 bits: i = 20 gives 261, stored as 5.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);
  if (c.existing) {
    // These 16 bytes stay in front of the data in an append, so the body is then 307216 bytes
    // rather than 307200, and a hash of the new data alone would not match.
    ASSERT_TRUE(store.do_write(kId, bytes_of("the block before"), {}).ok);
  }

  CommitInfo commit;
  switch (c.change) {
    case StoredChange::write: {
      WriteResult r = store.do_write(kId, data, {});
      ASSERT_TRUE(r.ok);
      commit = r.commit;
      break;
    }
    case StoredChange::write_from_file: {
      const auto staged = fixture.root() / "staged";
      ASSERT_TRUE(atomic_write_file(staged, data));
      WriteResult r = store.do_write_from_file(kId, staged.string(), data.size(), {});
      ASSERT_TRUE(r.ok);
      commit = r.commit;
      break;
    }
    // The three append kinds share this call, since the config flags set above choose between
    // them.
    default: {
      AppendResult r = store.do_append(kId, data, CommitOptions{});
      ASSERT_TRUE(r.ok);
      commit = r.commit;
      break;
    }
  }

  // The expected hashes come from the bytes on disk, not from `data`, so they also cover what the
  // block held before an append.
  const auto body = read_file_bytes(fixture.body_path(kId));
  ASSERT_TRUE(body);
  auto record_json = read_json_object_file(commit_record_path(fixture.data_dir(), commit.commit_id));
  ASSERT_TRUE(record_json);
  const auto record = commit_from_json(*record_json);
  ASSERT_TRUE(record);
  const std::string physical = sha3_256_hex(*body);
  const std::string content = linear_content_hash(*body);
  const CommitInfo& answered = commit;
  // The commit handed back to the caller and the one read from its record file must both pass, so
  // a field lost or changed on the way to disk shows up.
  for (const CommitInfo* stored : {&answered, &*record}) {
    EXPECT_EQ(stored->new_size, body->size());
    EXPECT_EQ(stored->physical_body_hash, physical);
    EXPECT_EQ(stored->new_head_hash, physical);
    EXPECT_EQ(stored->content_hash, content);
    EXPECT_EQ(stored->merkle_root, content);
    // The generation and commit id come from the commit under test, because the state hash covers
    // them as well as the content. The id itself is checked next by recomputing it.
    EXPECT_EQ(stored->state_hash, linear_state_hash(kId, content, body->size(),
                                                    stored->generation, stored->commit_id));
    EXPECT_EQ(compute_commit_id(*stored), stored->commit_id);
  }
  test::expect_manifest_matches_body(fixture.body_path(kId), kId, c.name);
}

// Each kind of change runs once on a new block and once on an existing one. The names become part
// of the test names, so they must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Changes, StoredHashesTest,
    ::testing::Values(HashCase{"WriteNew", StoredChange::write, false},
                      HashCase{"WriteOver", StoredChange::write, true},
                      HashCase{"WriteFromFileNew", StoredChange::write_from_file, false},
                      HashCase{"WriteFromFileOver", StoredChange::write_from_file, true},
                      HashCase{"AppendRebuildNew", StoredChange::append_rebuild, false},
                      HashCase{"AppendRebuildOnto", StoredChange::append_rebuild, true},
                      HashCase{"AppendTempCopyNew", StoredChange::append_temp_copy, false},
                      HashCase{"AppendTempCopyOnto", StoredChange::append_temp_copy, true},
                      HashCase{"AppendInPlaceNew", StoredChange::append_in_place, false},
                      HashCase{"AppendInPlaceOnto", StoredChange::append_in_place, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::storage
