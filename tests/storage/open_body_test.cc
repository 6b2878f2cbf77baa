// A body answered held open keeps the bytes the read saw, whatever is
// committed to the block after it: a write's new body and an append in any
// of its ways.

#include "storage/open_body.h"

#include <errno.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::kId;

// read_at answers 0 or an errno value rather than a byte count, so 0 means that the whole buffer
// was filled.
std::string read_all(const OpenBody& body) {
  std::string text(body.size(), '\0');
  EXPECT_EQ(body.read_at(0, reinterpret_cast<std::uint8_t*>(text.data()), text.size()), 0);
  return text;
}

// One way of committing to the block. configure must run before the store is opened, apply after
// the read.
struct Change {
  const char* name;
  std::function<void(qel::StorageConfig&)> configure;
  std::function<bool(BlockStore&)> apply;
  bool in_place;  // writes into the file the read holds
};

// Two equal numbers mean that the path still names the same file. A failed stat gives 0.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A full write and three kinds of append, the kind being chosen by the config flags. Only the
// in-place append keeps the file; the others leave a new one at the same path.
const Change kChanges[] = {
    {"Write", [](qel::StorageConfig&) {},
     [](BlockStore& store) { return store.do_write(kId, bytes_of("replaced"), {}).ok; }, false},
    {"AppendInPlace", [](qel::StorageConfig& c) { c.true_append_fast_path = true; },
     [](BlockStore& store) { return store.do_append(kId, bytes_of("+tail"), {}).ok; }, true},
    {"AppendTempCopy", [](qel::StorageConfig& c) { c.append_fast_path = true; },
     [](BlockStore& store) { return store.do_append(kId, bytes_of("+tail"), {}).ok; }, false},
    {"AppendRebuilt", [](qel::StorageConfig&) {},
     [](BlockStore& store) { return store.do_append(kId, bytes_of("+tail"), {}).ok; }, false},
};

TEST(OpenBody, KeepsTheBytesOfTheReadWhateverIsCommittedAfter) {
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    test::StoreFixture fixture;
    change.configure(fixture.config());
    fixture.open();
    BlockStore& store = fixture.store();
    ASSERT_TRUE(store.do_write(kId, bytes_of("0123456789abcdef"), {}).ok);

    const ino_t read_inode = inode_of(fixture.body_path(kId));
    // 16 bytes is above the limit of 4, so the answer carries an open body and leaves data empty.
    ReadResult opened = store.do_read(kId, /*open_above=*/4);
    ASSERT_TRUE(opened.ok);
    ASSERT_NE(opened.body, nullptr);
    EXPECT_TRUE(opened.data.empty());
    EXPECT_EQ(opened.size, 16u);
    EXPECT_EQ(opened.manifest.size_bytes, 16u);
    EXPECT_FALSE(opened.manifest.head_hash.empty());

    // Twice: a second append in place writes past the first one's bytes.
    ASSERT_TRUE(change.apply(store));
    ASSERT_TRUE(change.apply(store));
    // The held body keeps the old file alive, so its inode number cannot be given to a new file
    // and make the two look alike.
    EXPECT_EQ(inode_of(fixture.body_path(kId)) == read_inode, change.in_place);
    // A fresh read must see other bytes, which shows that the commits took effect.
    const ReadResult now = store.do_read(kId);
    ASSERT_TRUE(now.ok);
    EXPECT_NE(std::string(now.data.begin(), now.data.end()), "0123456789abcdef");
    // After two appends in place the file holds 26 bytes, yet the held body must still end at the
    // 16 that the read saw.
    EXPECT_EQ(read_all(*opened.body), "0123456789abcdef");
  }
}

// The limit is exclusive: a 10-byte body with open_above at 10 is still read into data.
TEST(OpenBody, SmallBodiesAndUncheckedReadsAreReadWhole) {
  test::StoreFixture fixture;
  fixture.open();
  BlockStore& store = fixture.store();
  ASSERT_TRUE(store.do_write(kId, bytes_of("0123456789"), {}).ok);
  const ReadResult small = store.do_read(kId, /*open_above=*/10);
  ASSERT_TRUE(small.ok);
  EXPECT_EQ(small.body, nullptr);
  EXPECT_EQ(small.data, bytes_of("0123456789"));
  // Without the writer's lock each read is checked against its manifest,
  // which needs the bytes.
  fixture.open_standby();
  // A limit of 0 would otherwise have this body held open.
  const ReadResult checked = fixture.store().do_read(kId, /*open_above=*/0);
  ASSERT_TRUE(checked.ok);
  EXPECT_EQ(checked.body, nullptr);
  EXPECT_EQ(checked.data, bytes_of("0123456789"));
}

TEST(OpenBody, ReadPastTheFileEndsWithAnError) {
  test::StoreFixture fixture;
  fixture.open();
  ASSERT_TRUE(fixture.store().do_write(kId, bytes_of("0123456789"), {}).ok);
  int error = 0;
  auto body = OpenBody::open(fixture.body_path(kId), FileOps::posix(), error);
  ASSERT_NE(body, nullptr);
  std::uint8_t out[4];
  // Of the 4 bytes asked for at offset 8, the file has 2. That is an error, not a short read, so a
  // caller never takes a half-filled buffer for data.
  EXPECT_EQ(body->read_at(8, out, 4), EIO);
  // A failed open answers null and leaves the reason in error.
  EXPECT_EQ(OpenBody::open(fixture.root() / "absent", FileOps::posix(), error), nullptr);
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
}  // namespace qel::storage
