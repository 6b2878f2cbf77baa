// The first change of a fresh store, on every place of its two roots: side
// by side, the blocks directory inside the data directory, the data
// directory inside the blocks directory, one directory for both; the roots
// made before the node started (by an older start-up: only in the page
// cache, below the operator's durable directory) or by the node itself. The node starts as it does
// (its roots made durable, recovery, the scans) and the change runs, all
// over the power-loss disk. The power is cut before every call and once
// after the answer; then each call of the start and the change in turn
// fails honestly, or lies (fails once it took effect; a mkdir says EEXIST
// for the directory it made), with the power cut before every call from
// the failing one on. A start refused for a failing call is made again.
//
// Each image, recovered by a node started on it: the block is absent or
// holds the change, and holds what the store told (the change after an ok,
// nothing after an error) once the answer came; the journal is settled,
// the outbox pullable, no temporary file left, the block sound and taking
// the next append. The full sweep runs under QEL_FULL_SWEEPS=1; otherwise a
// fixed sample of the failing mkdirs and their flushes, and one loss policy
// a cut.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/block_store.h"
#include "tests/storage/disk_images.h"
#include "tests/storage/fault_injection.h"
#include "tests/storage/power_loss_disk.h"
#include "tests/storage/recovery_checks.h"
#include "tests/storage/settled_failure_checks.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_layouts.h"
#include "tests/storage/store_test_data.h"
#include "tests/storage/sweep_tally.h"

namespace qel::storage {
namespace {

namespace fs = std::filesystem;

using test::ChangeCase;
using test::ChangePath;
using test::FaultInjector;
using test::kId;
using test::PowerLoss;
using test::StoreLayout;
using test::Tally;

const ChangeCase kChanges[] = {
    {"Write", ChangePath::write, false, true},
    {"AppendInPlace", ChangePath::append_in_place, false, true},
    {"MergeableAppend", ChangePath::mergeable_append, false, true},
    {"PeerWrite", ChangePath::peer_write, false, true},
};

struct LayoutCase {
  StoreLayout layout;
  ChangeCase change;
  bool made_before_start;  // else the node makes the roots
};

std::vector<LayoutCase> layout_cases() {
  std::vector<LayoutCase> cases;
  for (const StoreLayout& layout : test::kStoreLayouts) {
    for (const ChangeCase& change : kChanges) {
      for (const bool before : {true, false}) cases.push_back({layout, change, before});
    }
  }
  return cases;
}

// A node started inside its store finds the directory there (made just
// before, not flushed); the missing parent is made by the node.
std::vector<LayoutCase> start_layout_cases() {
  std::vector<LayoutCase> cases;
  for (const StoreLayout& layout : test::kStartLayouts) {
    for (const ChangeCase& change : kChanges) cases.push_back({layout, change, layout.run_in != nullptr});
  }
  return cases;
}

bool is_missing_parent(const StoreLayout& layout) {
  return std::string(layout.name) == "MissingParent";
}

// The process works in `dir` until destroyed, then where it was.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : before_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() { fs::current_path(before_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  const fs::path before_;
};

std::string layout_case_name(const ::testing::TestParamInfo<LayoutCase>& info) {
  return std::string(info.param.layout.name) + info.param.change.name +
         (info.param.made_before_start ? "MadeBeforeStart" : "MadeByTheNode");
}

// How the failing call fails; base_flush_fails: no call fails, but every
// flush of the base directory does until the node has been refused once.
enum class Failure { none, honest, lie, mkdir_says_exists, base_flush_fails };

const char* failure_name(Failure failure) {
  switch (failure) {
    case Failure::none: return "nothing failing";
    case Failure::honest: return " failed";
    case Failure::lie: return " failed after its effect";
    case Failure::mkdir_says_exists: return " (a mkdir) said EEXIST after its effect";
    case Failure::base_flush_fails: return "every flush of the base failing";
  }
  return "?";
}

class StoreLayoutPowerCutTest : public ::testing::TestWithParam<LayoutCase> {
 protected:
  void SetUp() override {
    peer_ = test::peer_change(GetParam().change);
    changed_ = test::changed_body(GetParam().change, peer_);
  }

  // A store on `fixture`'s scratch directory in the case's layout. Roots
  // spelt from where the node starts (run_in) are taken as spelt when
  // `as_spelt`, else spelt out from the base (an image may have lost the
  // directory the node started in).
  void place(test::StoreFixture& fixture, bool as_spelt) const {
    const StoreLayout& layout = GetParam().layout;
    auto root = [&](const char* dir) {
      if (layout.run_in == nullptr) return (fixture.root() / dir).string();
      if (as_spelt) return std::string(dir);
      return (fixture.root() / layout.run_in / dir).lexically_normal().string();
    };
    fixture.config().data_dir = root(layout.data_dir);
    fixture.config().blocks_dir = root(layout.blocks_dir);
    test::configure(fixture, GetParam().change.path);
  }

  // Checks one recovered image; `told`: what the block must hold once the
  // answer came before the cut (the change, or nothing).
  void check_image(test::StoreFixture& after, const std::optional<std::optional<Bytes>>& told,
                   const std::string& label) {
    const StoreRootsOutcome roots = after.open_as_node(test::without_flushes());
    ASSERT_TRUE(roots.ok) << label << ": " << roots.reason;
    BlockStore& store = after.store();
    const ReadResult read = store.do_read(kId);
    if (read.ok) {
      EXPECT_EQ(read.data, changed_) << label << ": the block reads as other bytes";
    } else {
      EXPECT_EQ(read.code, ErrorCode::BLOCK_NOT_FOUND) << label;
    }
    if (told) {
      EXPECT_EQ(read.ok, told->has_value())
          << label << (read.ok ? ": a change answered with an error is in the block"
                               : ": a change answered ok is gone");
    }
    EXPECT_EQ(store.recovery_status()["unsettled_blocks"], 0) << label;
    test::expect_settled_journal(after.data_dir(), label);
    test::expect_outbox_pullable(after.data_dir(), label);
    test::expect_sound_block(store, after.body_path(kId), kId, label);
    after.close();
    test::expect_no_temporaries(after.root(), label);
  }

  // The node started and the change run with the store's call `first`
  // failing as `failure` (Failure::none: nothing fails, every cut is
  // checked), over the power-loss disk; every image from the failing call
  // on is checked. The store's calls into `calls`, which of them were a
  // mkdir into `mkdirs`. false when nothing failed.
  bool sweep(long first, Failure failure, long* calls = nullptr,
             std::vector<long>* mkdirs = nullptr) {
    const LayoutCase& c = GetParam();
    const std::string name = std::string(c.layout.name) + " " + c.change.name +
                             (c.made_before_start ? " made before start" : " made by the node") +
                             ", " + (failure == Failure::none ? "" : "call " + std::to_string(first)) +
                             failure_name(failure);
    test::StoreFixture fixture(2, test::scratch_parent());
    test::StoreFixture after(2, test::scratch_parent());
    place(fixture, true);
    place(after, false);
    const fs::path operators = fixture.root() / c.layout.operators;
    if (c.made_before_start) fs::create_directories(operators);
    test::PowerLossDisk disk(fixture.root());
    FileOps on_disk = disk.ops();
    disk.start();
    std::vector<fs::path> made_before;
    if (c.layout.run_in != nullptr) {
      made_before.push_back(fixture.root() / c.layout.run_in);
    } else {
      made_before = {fixture.config().data_dir, fixture.config().blocks_dir};
    }
    if (c.made_before_start) {
      // The roots made as a start-up that flushed nothing made them (or
      // the operator, just before the node started in them): in the page
      // cache only.
      for (const fs::path& root : made_before) {
        fs::path made = operators;
        for (const fs::path& part : root.lexically_normal().lexically_relative(operators)) {
          if (part.empty() || part == ".") continue;
          made /= part;
          on_disk.mkdir(made.c_str(), 0775);
        }
      }
    }
    // Every flush of the base fails while `base_failing` holds.
    auto base_failing = std::make_shared<std::atomic<bool>>(failure == Failure::base_flush_fails);
    on_disk.fsync = [real = on_disk.fsync, base = fs::canonical(fixture.root()),
                     base_failing](int fd) {
      std::error_code ec;
      if (base_failing->load() &&
          fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec) == base) {
        errno = EIO;
        return -1;
      }
      return real(fd);
    };
    std::optional<WorkingDirectory> in_store;
    if (c.layout.run_in != nullptr) in_store.emplace(fixture.root() / c.layout.run_in);
    const long store_starts_at = disk.calls();
    FaultInjector faults;
    faults.fail_after_effect(failure == Failure::lie || failure == Failure::mkdir_says_exists);
    faults.fail_with(failure == Failure::mkdir_says_exists ? EEXIST : EIO);
    const bool call_fails = failure != Failure::none && failure != Failure::base_flush_fails;
    faults.reset(call_fails ? first : FaultInjector::kNever, FaultInjector::kNever);
    const FileOps ops = faults.over(on_disk);
    StoreRootsOutcome roots = fixture.open_as_node(ops);
    if (failure == Failure::base_flush_fails) {
      // The first directory the node makes is flushed into the base.
      EXPECT_EQ(roots.reason, "storage.data_dir " + quoted_path(fixture.config().data_dir) +
                                  " cannot be made durable: Input/output error")
          << name;
      base_failing->store(false);
    }
    if (!roots.ok) {
      EXPECT_FALSE(roots.reason.empty()) << name << ": refused without a reason";
      EXPECT_TRUE(faults.failures() > 0 || failure == Failure::base_flush_fails)
          << name << ": refused: " << roots.reason;
      // The node is started again.
      roots = fixture.open_as_node(ops);
      EXPECT_TRUE(roots.ok) << name << ": refused again: " << roots.reason;
    }
    const test::ChangeAnswer answer = test::run_change(fixture.store(), c.change, peer_, {});
    if (calls != nullptr) *calls = faults.calls();
    if (mkdirs != nullptr) *mkdirs = faults.mkdirs();
    const bool failed_any = faults.failures() > 0 || failure == Failure::base_flush_fails;
    faults.reset(FaultInjector::kNever, FaultInjector::kNever);
    if (failure != Failure::none && !failed_any) {
      fixture.close();
      return false;
    }
    EXPECT_TRUE(answer.ok || call_fails) << name << ": code " << static_cast<int>(answer.code);
    if (answer.held) {
      EXPECT_FALSE(fixture.store().retry_recovery()) << name << ": the retry left something";
    }
    const ReadResult told = fixture.store().do_read(kId);
    EXPECT_EQ(told.ok, answer.ok) << name << ": serves other than it told";
    disk.finish();
    fixture.close();
    in_store.reset();

    const long failing_call = call_fails ? store_starts_at + first : 0;
    for (std::size_t s = 0; s < disk.snapshot_count(); ++s) {
      const long cut_at = disk.snapshot_call(s);
      if (cut_at < failing_call) continue;  // before the failure: the sweep without one
      const bool last = s + 1 == disk.snapshot_count();
      std::optional<std::optional<Bytes>> told_there;
      if (last) told_there.emplace(answer.ok ? std::optional<Bytes>(changed_) : std::nullopt);
      test::for_each_loss(disk, s, test::full_sweeps(), static_cast<std::size_t>(first + 1) + s,
                          [&](PowerLoss policy, std::size_t v, const std::string& loss) {
        const std::string label =
            name + ", cut " + (last ? "after the answer" : "before call " + std::to_string(cut_at)) +
            ", " + loss;
        if (!disk.write_image(s, policy, v, after.root())) return;
        const int failed = test::failed_parts();
        check_image(after, told_there, label);
        tally_.count(failed);
      });
    }
    return true;
  }

  std::pair<nlohmann::json, Bytes> peer_;
  Bytes changed_;
  Tally tally_;
};

TEST_P(StoreLayoutPowerCutTest, EveryCutAndFailingCallKeepsWhatWasTold) {
  long calls = 0;
  std::vector<long> mkdirs;
  sweep(FaultInjector::kNever, Failure::none, &calls, &mkdirs);
  auto among = [](const std::vector<long>& list, long call) {
    return std::find(list.begin(), list.end(), call) != list.end();
  };
  // Outside the full sweep, where the layout tells: one in four of the
  // mkdirs lies (fails after its effect, or says EEXIST) and one in four
  // of the calls after a mkdir (the flush that makes it durable) fails,
  // spread over the cases.
  const bool full = test::full_sweeps();
  const long spread = static_cast<long>(
      std::hash<std::string>{}(layout_case_name({GetParam(), 0})) % 4);
  for (long first = 0; first < calls; ++first) {
    const bool is_mkdir = among(mkdirs, first);
    const bool after_mkdir = among(mkdirs, first - 1);
    const bool sampled = test::sampled(first + spread, 4);
    if (full || (after_mkdir && sampled)) sweep(first, Failure::honest);
    if (full || (is_mkdir && sampled)) sweep(first, Failure::lie);
    if (is_mkdir && (full || sampled)) sweep(first, Failure::mkdir_says_exists);
  }
  if (is_missing_parent(GetParam().layout)) sweep(FaultInjector::kNever, Failure::base_flush_fails);
  EXPECT_GT(tally_.swept, 0);
  tally_.record("images");
}

INSTANTIATE_TEST_SUITE_P(Layouts, StoreLayoutPowerCutTest, ::testing::ValuesIn(layout_cases()),
                         layout_case_name);
INSTANTIATE_TEST_SUITE_P(StartLayouts, StoreLayoutPowerCutTest,
                         ::testing::ValuesIn(start_layout_cases()), layout_case_name);

}  // namespace
}  // namespace qel::storage
