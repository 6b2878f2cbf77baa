#include "storage/block_reader.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/manifest_store.h"
#include "tests/storage/read_faults.h"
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
  // Only the body ends early: its manifest reads whole.
  auto body_fd = std::make_shared<std::atomic<int>>(-1);
  FileOps real = FileOps::posix();
  FileOps ops = real;
  ops.open = [real, body_fd, body = fixture_.body_path(kId)](const char* path, int flags,
                                                             mode_t mode) {
    int fd = real.open(path, flags, mode);
    if (body == path) body_fd->store(fd);
    return fd;
  };
  ops.pread = [real, body_fd](int fd, void* data, size_t length, off_t offset) -> ssize_t {
    return fd == body_fd->load() ? 0 : real.pread(fd, data, length, offset);
  };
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

// A block is "not found" only when its files are absent. Any other failure
// to open or read its body or manifest (descriptors exhausted, a disk
// error, a permission) is an I/O error with its cause on standard error:
// a client told a stored block does not exist may upload it again or
// report it lost.
TEST_F(BlockReaderTest, OnlyAbsentFilesAreNotFoundEveryOtherFailureIsAnIoError) {
  enum class File { body, manifest, both };
  enum class Info { exists, absent, io_error };
  using At = test::ReadFaults::At;
  struct Case {
    const char* name;
    File file;
    At at;
    int error;  // 0: the file is removed instead
    ErrorCode code;  // of the read, the range read and the scrub
    Info info;
  };
  const ErrorCode kIo = ErrorCode::IO_ERROR;
  const std::vector<Case> cases = {
      {"BodyAbsent", File::body, At::open, 0, ErrorCode::BLOCK_NOT_FOUND, Info::absent},
      {"BodyAndManifestAbsent", File::both, At::open, 0, ErrorCode::BLOCK_NOT_FOUND,
       Info::absent},
      // Only the body's size is looked at for the block's state.
      {"BodyOpenEmfile", File::body, At::open, EMFILE, kIo, Info::exists},
      {"BodyOpenEnfile", File::body, At::open, ENFILE, kIo, Info::exists},
      {"BodyOpenEio", File::body, At::open, EIO, kIo, Info::exists},
      {"BodyOpenEacces", File::body, At::open, EACCES, kIo, Info::exists},
      {"BodyReadEio", File::body, At::read, EIO, kIo, Info::exists},
      {"ManifestOpenEmfile", File::manifest, At::open, EMFILE, kIo, Info::io_error},
      {"ManifestOpenEnfile", File::manifest, At::open, ENFILE, kIo, Info::io_error},
      {"ManifestOpenEio", File::manifest, At::open, EIO, kIo, Info::io_error},
      {"ManifestOpenEacces", File::manifest, At::open, EACCES, kIo, Info::io_error},
      {"ManifestReadEio", File::manifest, At::read, EIO, kIo, Info::io_error},
  };
  test::ReadFaults faults;
  for (const Case& c : cases) {
    faults.clear();
    fixture_.open(faults.ops());  // a new reader: its own line budget
    ASSERT_TRUE(write("abc").ok) << c.name;
    const fs::path body = fixture_.body_path(kId);
    const fs::path failing = c.file == File::manifest ? manifest_path(body) : body;
    if (c.error == 0) {
      fs::remove(body);
      if (c.file == File::both) fs::remove(manifest_path(body));
    } else {
      faults.fail(failing, c.at, c.error);
    }

    testing::internal::CaptureStderr();
    EXPECT_EQ(store().do_read(kId).code, c.code) << c.name;
    EXPECT_EQ(store().do_read_range(kId, 0, 2).code, c.code) << c.name;
    EXPECT_EQ(store().do_scrub(kId).code, c.code) << c.name;
    BlockInfo info = store().do_get_block_info(kId);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(info.ok, c.info != Info::io_error) << c.name;
    if (c.info == Info::io_error) {
      EXPECT_EQ(info.code, kIo) << c.name;
    }
    EXPECT_EQ(info.exists, c.info == Info::exists) << c.name;

    if (c.code == kIo) {
      EXPECT_NE(err.find("block_store: read " + quoted_path(failing) + ": " + ::strerror(c.error)),
                std::string::npos)
          << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, "") << c.name;
    }
  }
}

// The reported case: a block whose manifest is cached is read while no
// descriptor is left. And a manifest that could not be read leaves no guess
// cached: once the descriptors are back the block reads as it was written.
TEST_F(BlockReaderTest, DescriptorsExhaustedNeverMakeAStoredBlockMissingOrLegacy) {
  fixture_.config().hash_cache = true;
  test::ReadFaults faults;
  fixture_.open(faults.ops());
  WriteResult written = write("abc");
  ASSERT_TRUE(written.ok);
  const fs::path body = fixture_.body_path(kId);

  faults.fail(body, test::ReadFaults::At::open, EMFILE);
  testing::internal::CaptureStderr();
  EXPECT_EQ(store().do_read(kId).code, ErrorCode::IO_ERROR);
  EXPECT_EQ(store().do_read_range(kId, 0, 3).code, ErrorCode::IO_ERROR);

  faults.fail(manifest_path(body), test::ReadFaults::At::open, EMFILE);
  fixture_.open(faults.ops());  // a cold cache
  BlockInfo during = store().do_get_block_info(kId);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(during.ok);
  EXPECT_EQ(during.code, ErrorCode::IO_ERROR);

  faults.clear();
  BlockInfo after = store().do_get_block_info(kId);
  ASSERT_TRUE(after.ok);
  EXPECT_TRUE(after.exists);
  EXPECT_EQ(after.origin_node_id, written.manifest.origin_node_id);
  EXPECT_EQ(after.generation, written.manifest.generation);
  EXPECT_EQ(after.sync_status, written.manifest.sync_status);
  EXPECT_TRUE(store().do_read(kId).ok);
}

// A reader held inside its body read (the pread hook waits on `release`):
// another read of the block and a commit to it go on meanwhile, and the
// held reader answers the version its manifest named when it opened.
TEST(BlockReaderConcurrencyTest, BodyReadsAndHashesDoNotHoldTheBlock) {
  test::StoreFixture fixture;
  std::atomic<std::thread::id> held_thread{};
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FileOps ops = FileOps::posix();
  ops.pread = [&, real = ops.pread](int fd, void* data, size_t length, off_t offset) {
    // The body's read (8 bytes), not a manifest's.
    if (length == 8 && std::this_thread::get_id() == held_thread.load()) {
      held_thread.store({});
      inside.set_value();
      released.wait();
    }
    return real(fd, data, length, offset);
  };
  fixture.open(std::move(ops));
  const WriteResult old = fixture.store().do_write(kId, bytes_of("old body"), {});
  ASSERT_TRUE(old.ok);

  std::future<ReadResult> held = std::async(std::launch::async, [&] {
    held_thread.store(std::this_thread::get_id());
    return fixture.store().do_read(kId);
  });
  inside.get_future().wait();
  // Each would wait for the held reader if it kept the block's mutex.
  std::future<std::pair<ReadResult, WriteResult>> others = std::async(std::launch::async, [&] {
    ReadResult read = fixture.store().do_read(kId);
    WriteResult write = fixture.store().do_write(kId, bytes_of("new body!"), {});
    return std::make_pair(std::move(read), std::move(write));
  });
  const bool went_on = others.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(went_on) << "a reader inside its body read held the block";
  const auto [read, write] = others.get();
  EXPECT_EQ(read.data, bytes_of("old body"));
  ASSERT_TRUE(write.ok);

  const ReadResult first = held.get();
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.data, bytes_of("old body"));
  EXPECT_EQ(first.manifest.head_hash, old.manifest.head_hash);
  EXPECT_EQ(fixture.store().do_read(kId).data, bytes_of("new body!"));
}

// A standby shares the blocks with a writer in another process, whose commit
// renames the new body and then the new manifest into place. The hook runs
// `on_body_open` as the reader opens the body, after its manifest load.
class StandbyReadTest : public ::testing::Test {
 protected:
  void open_standby(std::function<void()> on_body_open) {
    FileOps ops = FileOps::posix();
    ops.open = [this, real = ops.open, on_body_open](const char* path, int flags, mode_t mode) {
      if (path == body()) {
        ++body_opens_;
        on_body_open();
      }
      return real(path, flags, mode);
    };
    fixture_.open_standby(std::move(ops));
  }
  fs::path body() const { return fixture_.body_path(kId); }

  test::StoreFixture fixture_;
  int body_opens_ = 0;
};

TEST_F(StandbyReadTest, BodyReplacedAfterTheManifestLoadIsReadAgain) {
  // The files of "old" on disk, those of "newer" aside.
  const fs::path manifest = manifest_path(body());
  const fs::path aside = fixture_.root();
  fixture_.open();
  ASSERT_TRUE(fixture_.store().do_write(kId, bytes_of("old"), {}).ok);
  fs::copy_file(body(), aside / "old.body");
  fs::copy_file(manifest, aside / "old.manifest");
  ASSERT_TRUE(fixture_.store().do_write(kId, bytes_of("newer"), {}).ok);
  fs::rename(body(), aside / "new.body");
  fs::rename(manifest, aside / "new.manifest");
  fs::rename(aside / "old.body", body());
  fs::rename(aside / "old.manifest", manifest);

  bool committed = false;
  open_standby([&] {
    if (committed) return;
    committed = true;
    fs::rename(aside / "new.body", body());
    fs::rename(aside / "new.manifest", manifest);
  });
  ReadResult r = fixture_.store().do_read(kId);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, bytes_of("newer"));
  EXPECT_EQ(r.manifest.head_hash, sha3_256_hex(bytes_of("newer")));
  EXPECT_EQ(body_opens_, 2);
}

TEST_F(StandbyReadTest, BodyThatNeverMatchesItsManifestIsAnIoError) {
  fixture_.open();
  ASSERT_TRUE(fixture_.store().do_write(kId, bytes_of("abc"), {}).ok);
  std::ofstream(body(), std::ios::binary | std::ios::trunc) << "xyz";
  open_standby([] {});

  testing::internal::CaptureStderr();
  ReadResult r = fixture_.store().do_read(kId);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.code, ErrorCode::IO_ERROR);
  EXPECT_EQ(body_opens_, BlockReader::kConsistentReadAttempts);
  EXPECT_NE(err.find("block_store: read " + quoted_path(body()) + ": body and manifest disagree"),
            std::string::npos)
      << err;
}

// A version checked once is not taken on trust once its file changed: the
// same bytes count rewritten in place are checked again.
TEST_F(StandbyReadTest, BodyChangedAfterACheckedReadIsCheckedAgain) {
  fixture_.open();
  ASSERT_TRUE(fixture_.store().do_write(kId, bytes_of("abc"), {}).ok);
  open_standby([] {});
  ASSERT_TRUE(fixture_.store().do_read(kId).ok);
  ASSERT_TRUE(fixture_.store().do_read(kId).ok);
  const auto written = fs::last_write_time(body());
  std::ofstream(body(), std::ios::binary | std::ios::trunc) << "xyz";
  // A clock that did not move between the two writes must not hide it.
  fs::last_write_time(body(), written + std::chrono::seconds(1));

  testing::internal::CaptureStderr();
  ReadResult r = fixture_.store().do_read(kId);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.code, ErrorCode::IO_ERROR);
}

}  // namespace
}  // namespace qel::storage
