#include "storage/block_reader.h"

#include <gtest/gtest.h>

#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/manifest_store.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::kId;

constexpr const char* kEmptyHash =
    "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a";

class BlockReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.config().max_block_bytes = 16;
    fixture_.open();
  }
  BlockStore& store() { return fixture_.store(); }
  WriteResult write(const std::string& text) { return store().do_write(kId, bytes_of(text), {}); }
  void set_status(const std::string& status) {
    BlockManifest m = load_manifest(kId, fixture_.body_path(kId));
    m.sync_status = status;
    ASSERT_TRUE(save_manifest(fixture_.body_path(kId), m));
    fixture_.open();  // drop the cached manifest
  }

  test::StoreFixture fixture_;
};

TEST_F(BlockReaderTest, ReadReturnsBodyManifestAndFreeBytes) {
  WriteResult w = write("0123456789");
  ReadResult r = store().do_read(kId);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, bytes_of("0123456789"));
  EXPECT_EQ(r.size, 10u);
  EXPECT_EQ(r.free_bytes, 6u);
  EXPECT_EQ(r.manifest, w.manifest);
  write(std::string(16, 'x'));
  EXPECT_EQ(store().do_read(kId).free_bytes, 0u);
}

TEST_F(BlockReaderTest, RefusedStatesAndMissingBlocks) {
  ReadResult missing = store().do_read(kId);
  EXPECT_EQ(missing.code, ErrorCode::BLOCK_NOT_FOUND);
  EXPECT_EQ(store().do_read("bad").code, ErrorCode::BLOCK_ID_INVALID);
  BlockInfo absent = store().do_get_block_info(kId);
  EXPECT_TRUE(absent.ok);
  EXPECT_FALSE(absent.exists);
  BlockInfo invalid = store().do_get_block_info("XYZ");
  EXPECT_FALSE(invalid.ok);
  EXPECT_EQ(invalid.code, ErrorCode::BLOCK_ID_INVALID);
  EXPECT_EQ(invalid.consistency_mode, "linear");
  EXPECT_EQ(invalid.sync_status, "ok");

  write("abc");
  struct Case {
    const char* status;
    ErrorCode code;
  };
  for (const Case& c : {Case{"conflict", ErrorCode::BLOCK_DIVERGED},
                        Case{"quarantined", ErrorCode::BLOCK_QUARANTINED}}) {
    set_status(c.status);
    ReadResult r = store().do_read(kId);
    EXPECT_EQ(r.code, c.code) << c.status;
    EXPECT_EQ(r.manifest.sync_status, c.status);
    EXPECT_EQ(store().do_read_range(kId, 0, 1).code, c.code) << c.status;
    EXPECT_EQ(store().do_get_block_info(kId).sync_status, c.status);
  }
}

TEST_F(BlockReaderTest, RangeReads) {
  write("0123456789");
  struct Case {
    std::uint64_t offset, length;
    bool ok;
    std::string data;
  };
  const Case cases[] = {{0, 4, true, "0123"},   {8, 100, true, "89"}, {10, 5, true, ""},
                        {11, 1, false, ""},     {3, 0, true, ""}};
  for (const auto& c : cases) {
    ReadRangeResult r = store().do_read_range(kId, c.offset, c.length);
    EXPECT_EQ(r.ok, c.ok) << c.offset;
    if (!c.ok) {
      EXPECT_EQ(r.code, ErrorCode::INVALID_INPUT);
      continue;
    }
    EXPECT_EQ(r.data, bytes_of(c.data)) << c.offset;
    EXPECT_EQ(r.length, c.data.size());
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.total_size, 10u);
    EXPECT_EQ(r.data_hash, sha3_256_hex(bytes_of(c.data)));
  }
  EXPECT_EQ(store().do_read_range(kId, 10, 5).data_hash, kEmptyHash);
  EXPECT_EQ(store().do_read_range("0000000000000000", 0, 1).code, ErrorCode::BLOCK_NOT_FOUND);
}

// The body ends before the manifest says (it shrank between the size check
// and the read): the range read fails instead of returning short data.
TEST_F(BlockReaderTest, RangePastTheRealEndIsAnIoError) {
  write("0123456789");
  FileOps ops = FileOps::posix();
  ops.pread = [](int, void*, size_t, off_t) -> ssize_t { return 0; };
  fixture_.open(ops);
  ReadRangeResult r = store().do_read_range(kId, 2, 4);
  EXPECT_EQ(r.code, ErrorCode::IO_ERROR);
  EXPECT_EQ(r.manifest.size_bytes, 10u);
}

TEST_F(BlockReaderTest, ReadRepairsMissingHashesInMemoryOnly) {
  write("abc");
  BlockManifest m = load_manifest(kId, fixture_.body_path(kId));
  m.head_hash.clear();
  m.state_hash.clear();
  ASSERT_TRUE(save_manifest(fixture_.body_path(kId), m));
  fixture_.open();
  ReadResult r = store().do_read(kId);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.manifest.head_hash, sha3_256_hex(bytes_of("abc")));
  EXPECT_FALSE(r.manifest.state_hash.empty());
  EXPECT_EQ((*read_manifest_object(fixture_.body_path(kId)))["state_hash"], "");
}

TEST_F(BlockReaderTest, ScrubQuarantinesAlteredBodiesAndPassesHealthyOnes) {
  WriteResult w = write("abc");
  ScrubResult healthy = store().do_scrub(kId);
  ASSERT_TRUE(healthy.ok);
  EXPECT_EQ(healthy.expected_content_hash, healthy.actual_content_hash);
  EXPECT_EQ(healthy.manifest.sync_status, "dirty");

  ASSERT_TRUE(atomic_write_file(fixture_.body_path(kId), bytes_of("abd")));
  ScrubResult bad = store().do_scrub(kId);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.code, ErrorCode::MANIFEST_BODY_MISMATCH);
  EXPECT_EQ(bad.expected_content_hash, w.manifest.content_hash);
  EXPECT_EQ(bad.actual_content_hash, linear_content_hash(bytes_of("abd")));
  EXPECT_EQ(store().do_read(kId).code, ErrorCode::BLOCK_QUARANTINED);
  auto on_disk = *read_manifest_object(fixture_.body_path(kId));
  EXPECT_EQ(on_disk["sync_status"], "quarantined");
  EXPECT_EQ(on_disk["last_sync_error"], "MANIFEST_BODY_MISMATCH");
  EXPECT_TRUE(on_disk.contains("last_sync_at_us"));

  // Healthy again on disk: the scrub says ok, reads stay refused.
  ASSERT_TRUE(atomic_write_file(fixture_.body_path(kId), bytes_of("abc")));
  ScrubResult again = store().do_scrub(kId);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.manifest.sync_status, "ok");
  EXPECT_EQ(store().do_read(kId).code, ErrorCode::BLOCK_QUARANTINED);
  EXPECT_EQ(store().do_scrub("0000000000000000").code, ErrorCode::BLOCK_NOT_FOUND);
  // A later full write lifts the quarantine.
  EXPECT_TRUE(write("new").ok);
  EXPECT_TRUE(store().do_read(kId).ok);
}

}  // namespace
}  // namespace qel::storage
