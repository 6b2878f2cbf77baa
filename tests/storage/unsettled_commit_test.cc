// A live commit that fails once its block's body may have changed, and
// whose old body cannot be put back at once (the disk refuses every change
// from then on): its block, and only it, answers IO_ERROR, no change is
// built on it, the store's status counts it, and it is settled as the
// failure its caller was told, never finished: by the store's retry once
// the disk takes changes again, or by the recovery of a restart.

#include <errno.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "storage/block_store.h"
#include "storage/inflight_marker.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"
#include "tests/storage/recovery_checks.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"

namespace qel::storage {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::kId;
using test::kOtherId;

// posix calls until, while armed, the body of the watched block changes
// (renamed into place or written in place) or, when the journal is
// watched, a commit's applied record is renamed over its staged one (the
// second rename into the commits folder); from then on every call that
// changes the disk fails with EIO until healed.
class DiskBreaksAfterTheBody {
 public:
  explicit DiskBreaksAfterTheBody(fs::path body, fs::path commits = {})
      : body_(std::move(body)), commits_(std::move(commits)) {}

  FileOps ops() {
    FileOps real = FileOps::posix();
    FileOps ops = real;
    ops.rename = [this, real](const char* from, const char* to) {
      if (broken_) return fail();
      const int rc = real.rename(from, to);
      if (rc == 0 && armed_) {
        broken_ = commits_.empty() ? fs::path(to) == body_
                                   : fs::path(to).parent_path() == commits_ && ++records_ == 2;
      }
      return rc;
    };
    ops.pwrite = [this, real](int fd, const void* data, size_t length, off_t offset) -> ssize_t {
      if (broken_) return fail();
      const ssize_t n = real.pwrite(fd, data, length, offset);
      if (n > 0 && armed_ && commits_.empty()) broken_ = true;
      return n;
    };
    ops.open = [this, real](const char* path, int flags, mode_t mode) {
      return broken_ && (flags & (O_WRONLY | O_RDWR)) != 0 ? fail() : real.open(path, flags, mode);
    };
    ops.write = [this, real](int fd, const void* data, size_t length) -> ssize_t {
      return broken_ ? fail() : real.write(fd, data, length);
    };
    // Not performed: the page cache holds every write of an in-process test.
    ops.fsync = [this](int) { return broken_ ? fail() : 0; };
    ops.ftruncate = [this, real](int fd, off_t length) {
      return broken_ ? fail() : real.ftruncate(fd, length);
    };
    ops.unlink = [this, real](const char* path) { return broken_ ? fail() : real.unlink(path); };
    ops.link = [this, real](const char* from, const char* to) {
      return broken_ ? fail() : real.link(from, to);
    };
    return ops;
  }
  void arm() { armed_ = true; }
  void heal() {
    armed_ = false;
    broken_ = false;
  }
  bool broken() const { return broken_; }

 private:
  static int fail() {
    errno = EIO;
    return -1;
  }
  const fs::path body_;
  const fs::path commits_;
  std::atomic<int> records_{0};
  std::atomic<bool> armed_{false};
  std::atomic<bool> broken_{false};
};

enum class Changed { write, write_from_file, append_rebuild, append_temp_copy, append_in_place };
enum class Settled { by_retry, by_restart };

struct UnsettledCase {
  const char* name;
  Changed change;
  Settled settled;
  // The disk breaks once the applied record is renamed, before its flush
  // (settled by the retry: a restart cannot tell that record from one that
  // stood when not one call of the undo reached the disk).
  bool at_record = false;
};

void PrintTo(const UnsettledCase& c, std::ostream* os) { *os << c.name; }

class UnsettledCommitTest : public ::testing::TestWithParam<UnsettledCase> {
 protected:
  UnsettledCommitTest()
      : disk_(fixture_.body_path(kId),
              GetParam().at_record ? commits_dir(fixture_.data_dir()) : fs::path()) {
    fixture_.config().hash_cache = true;
    fixture_.config().append_fast_path = GetParam().change == Changed::append_temp_copy;
    fixture_.config().true_append_fast_path = GetParam().change == Changed::append_in_place;
  }
  BlockStore& store() { return fixture_.store(); }
  // The change under test; its result code.
  ErrorCode change() {
    const Bytes tail = bytes_of("+tail");
    switch (GetParam().change) {
      case Changed::write:
        return store().do_write(kId, bytes_of("new"), {}).code;
      case Changed::write_from_file: {
        const fs::path staged = fixture_.root() / "staged";
        EXPECT_TRUE(atomic_write_file(staged, bytes_of("new")));
        return store().do_write_from_file(kId, staged.string(), 3, {}).code;
      }
      default:
        return store().do_append(kId, tail, CommitOptions{}).code;
    }
  }

  test::StoreFixture fixture_;
  DiskBreaksAfterTheBody disk_;
};

TEST_P(UnsettledCommitTest, BlockIsRefusedUntilTheFailureIsSettled) {
  fixture_.open(disk_.ops());
  ASSERT_TRUE(store().do_write(kId, bytes_of("old"), {}).ok);
  ASSERT_TRUE(store().do_write(kOtherId, bytes_of("other"), {}).ok);

  disk_.arm();
  EXPECT_EQ(change(), ErrorCode::IO_ERROR);
  ASSERT_TRUE(disk_.broken()) << "the body never changed";

  // Only this block is refused, reads and changes alike.
  EXPECT_EQ(store().do_read(kId).code, ErrorCode::IO_ERROR);
  EXPECT_EQ(store().do_append(kId, bytes_of("+more"), CommitOptions{}).code, ErrorCode::IO_ERROR);
  EXPECT_TRUE(store().do_read(kOtherId).ok);
  EXPECT_FALSE(store().refuses_every_block());
  EXPECT_EQ(store().recovery_status()["unsettled_blocks"], 1);
  EXPECT_TRUE(store().retry_recovery()) << "settled while the disk refuses changes";
  EXPECT_EQ(store().do_read(kId).code, ErrorCode::IO_ERROR);

  disk_.heal();
  if (GetParam().settled == Settled::by_retry) {
    EXPECT_FALSE(store().retry_recovery());
  } else {
    fixture_.open(FileOps::posix());
  }
  EXPECT_EQ(store().recovery_status()["unsettled_blocks"], 0);
  const ReadResult read = store().do_read(kId);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.data, bytes_of("old"));
  test::expect_settled_journal(fixture_.data_dir(), GetParam().name);
  // Temporary files the broken disk kept from being removed wait for the
  // next start's sweep.
  test::expect_no_temporaries(fixture_.root(), GetParam().name,
                              GetParam().settled == Settled::by_retry);
  EXPECT_TRUE(fs::is_empty(inflight_dir(fixture_.data_dir())));
  test::expect_sound_block(store(), fixture_.body_path(kId), kId, GetParam().name);
}

// Through the store's asynchronous calls: the error is told only once the
// store settled the change, since a stop before could leave it standing; a
// store that stops first drops the request unanswered.
TEST_P(UnsettledCommitTest, ErrorIsToldOnlyOnceSettled) {
  fixture_.open(disk_.ops());
  ASSERT_TRUE(store().do_write(kId, bytes_of("old"), {}).ok);

  struct Told {
    std::promise<ErrorCode> code;
  };
  auto told = std::make_shared<Told>();
  std::weak_ptr<Told> request = told;
  auto future = told->code.get_future();
  disk_.arm();
  const Bytes tail = bytes_of("+tail");
  switch (GetParam().change) {
    case Changed::write:
    case Changed::write_from_file:
      store().write(kId, bytes_of("new"), {},
                    [told](WriteResult r) { told->code.set_value(r.code); });
      break;
    default:
      store().append(kId, tail, CommitOptions{},
                     [told](AppendResult r) { told->code.set_value(r.code); });
  }
  told.reset();
  // The change has failed once its block is counted unsettled; until it is
  // settled nothing may be told.
  for (int i = 0; i < 2000 && store().recovery_status()["unsettled_blocks"] != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(store().recovery_status()["unsettled_blocks"], 1);
  EXPECT_TRUE(store().retry_recovery()) << "settled while the disk refuses changes";
  EXPECT_NE(future.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the error was told before the change was settled";

  disk_.heal();
  if (GetParam().settled == Settled::by_retry) {
    EXPECT_FALSE(store().retry_recovery());
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get(), ErrorCode::IO_ERROR);
  } else {
    fixture_.open(FileOps::posix());
    EXPECT_TRUE(request.expired()) << "the stopped store still holds the request";
    EXPECT_THROW(future.get(), std::future_error) << "told, though a restart settles it";
  }
  const ReadResult read = store().do_read(kId);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.data, bytes_of("old"));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, UnsettledCommitTest,
    ::testing::Values(
        UnsettledCase{"WriteByRetry", Changed::write, Settled::by_retry},
        UnsettledCase{"WriteByRestart", Changed::write, Settled::by_restart},
        UnsettledCase{"WriteFromFileByRetry", Changed::write_from_file, Settled::by_retry},
        UnsettledCase{"WriteFromFileByRestart", Changed::write_from_file, Settled::by_restart},
        UnsettledCase{"AppendRebuildByRetry", Changed::append_rebuild, Settled::by_retry},
        UnsettledCase{"AppendRebuildByRestart", Changed::append_rebuild, Settled::by_restart},
        UnsettledCase{"AppendTempCopyByRetry", Changed::append_temp_copy, Settled::by_retry},
        UnsettledCase{"AppendTempCopyByRestart", Changed::append_temp_copy, Settled::by_restart},
        UnsettledCase{"AppendInPlaceByRetry", Changed::append_in_place, Settled::by_retry},
        UnsettledCase{"AppendInPlaceByRestart", Changed::append_in_place, Settled::by_restart},
        UnsettledCase{"WriteAtItsRecordByRetry", Changed::write, Settled::by_retry, true},
        UnsettledCase{"AppendRebuildAtItsRecordByRetry", Changed::append_rebuild,
                      Settled::by_retry, true},
        UnsettledCase{"AppendInPlaceAtItsRecordByRetry", Changed::append_in_place,
                      Settled::by_retry, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::storage
