// A change that failed, then its client's resend (or, after an ok, the next
// change), on every change path and on a fresh store: each call of the
// first change fails honestly, or lies (fails once it took effect; a mkdir
// says EEXIST for the directory it made, as a retransmitted mkdir over a
// network file system does). A held error is told once the store's retry
// settled it; then the change is sent again. The power is cut before every
// call from the failing one on, through the retry, the telling and the
// second change, and once after its answer, under every loss policy. What
// the live store found on disk from the failed change (a payload chunk, a
// directory) may have been only in the page cache.
//
// Each image, recovered: the block holds one of the versions it went
// through, and from a telling on what was told; the neighbour block reads
// as before; the journal is settled with an outbox record for every applied
// local commit, and every commit the outbox announces has its payload chunk;
// no temporary file is left; the block is sound and takes the next append.
// The full sweep runs under QEL_FULL_SWEEPS=1; otherwise a fixed sample of
// the failing calls and one loss policy a cut.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "storage/block_store.h"
#include "tests/storage/disk_images.h"
#include "tests/storage/fault_injection.h"
#include "tests/storage/power_loss_disk.h"
#include "tests/storage/recovery_checks.h"
#include "tests/storage/settled_failure_checks.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"
#include "tests/storage/sweep_tally.h"

namespace qel::storage {
namespace {

using test::ChangeCase;
using test::ChangePath;
using test::failed_parts;
using test::FaultInjector;
using test::kId;
using test::kOld;
using test::kOtherId;
using test::PowerLoss;
using test::Tally;

// How the first change's failing call fails.
enum class FirstFailure { honest, lie, mkdir_says_exists };

const char* first_failure_name(FirstFailure failure) {
  switch (failure) {
    case FirstFailure::honest: return " failed";
    case FirstFailure::lie: return " failed after its effect";
    case FirstFailure::mkdir_says_exists: return " (a mkdir) said EEXIST after its effect";
  }
  return "?";
}

std::vector<ChangeCase> resend_cases() {
  std::vector<ChangeCase> all = test::every_change_path();
  all.push_back({"WriteFreshStore", ChangePath::write, false, true});
  all.push_back({"AppendInPlaceFreshStore", ChangePath::append_in_place, false, true});
  all.push_back({"MergeableAppendFreshStore", ChangePath::mergeable_append, false, true});
  all.push_back({"PeerWriteFreshStore", ChangePath::peer_write, false, true});
  return all;
}

std::string resend_case_name(const ::testing::TestParamInfo<ChangeCase>& info) {
  return info.param.name;
}

class ResendPowerCutTest : public ::testing::TestWithParam<ChangeCase> {
 protected:
  void SetUp() override {
    const ChangeCase& c = GetParam();
    peer_ = test::peer_change(c);
    // The versions the block goes through: sent once, and sent twice (a
    // local change after an ok is made again; a peer's is a duplicate).
    test::StoreFixture fixture(2, test::scratch_parent());
    test::configure(fixture, c.path);
    fixture.open(test::without_flushes());
    test::seed(fixture.store(), c);
    const auto staged = fixture.root() / "staged";
    ASSERT_TRUE(test::run_change(fixture.store(), c, peer_, staged).ok);
    once_ = fixture.store().do_read(kId).data;
    ASSERT_TRUE(test::run_change(fixture.store(), c, peer_, staged).ok);
    twice_ = fixture.store().do_read(kId).data;
  }

  // The first change on a plain disk with nothing failing: its calls; into
  // `mkdirs` which of them were a mkdir, into `renames` which a rename.
  long clean_calls(std::vector<long>& mkdirs, std::vector<long>& renames) {
    test::StoreFixture fixture(2, test::scratch_parent());
    FaultInjector faults;
    test::open_seeded(fixture, GetParam(), faults.ops());
    faults.reset(FaultInjector::kNever, FaultInjector::kNever);
    EXPECT_TRUE(test::run_change(fixture.store(), GetParam(), peer_, fixture.root() / "staged").ok);
    mkdirs = faults.mkdirs();
    renames = faults.renames_onto("");
    return faults.calls();
  }

  // Checks one recovered image. `told`: what a cut there must keep (the
  // block's bytes, or nothing for an absent block), when a telling came
  // before it; `after_ok`: an ok came before it, so the old version is gone.
  void check_image(test::StoreFixture& after, const std::optional<std::optional<Bytes>>& told,
                   bool after_ok, const std::string& label) {
    const ChangeCase& c = GetParam();
    after.open(test::without_flushes());
    BlockStore& store = after.store();
    const ReadResult read = store.do_read(kId);
    if (!read.ok) {
      EXPECT_EQ(read.code, ErrorCode::BLOCK_NOT_FOUND) << label;
      EXPECT_FALSE(c.had_body) << label << ": the block is gone";
      EXPECT_FALSE(after_ok) << label << ": a change answered ok is lost";
    } else {
      const bool is_old = c.had_body && read.data == kOld;
      EXPECT_TRUE(is_old || read.data == once_ || read.data == twice_)
          << label << ": the block reads as " << read.data.size() << " other bytes";
      EXPECT_FALSE(after_ok && is_old) << label << ": a change answered ok is lost";
    }
    if (told) {
      EXPECT_EQ(read.ok, told->has_value()) << label << ": the cut undid what was told";
      if (read.ok && *told) {
        EXPECT_EQ(read.data, **told) << label << ": the cut undid what was told";
      }
    }
    EXPECT_EQ(store.recovery_status()["unsettled_blocks"], 0) << label;
    if (!c.fresh) {
      const ReadResult other = store.do_read(kOtherId);
      EXPECT_TRUE(other.ok && other.data == kOld) << label << ": the neighbour block";
    }
    test::expect_settled_journal(after.data_dir(), label);
    test::expect_outbox_pullable(after.data_dir(), label);
    test::expect_sound_block(store, after.body_path(kId), kId, label);
    after.close();
    test::expect_no_temporaries(after.root(), label);
  }

  // The first change with call `first` failing as `failure`, its held
  // error settled by the store's retry, then the change sent again, all
  // over the power-loss disk; every image from the failing call on is
  // checked. false once `first` is past the change's last call.
  bool sweep(long first, FirstFailure failure) {
    const ChangeCase& c = GetParam();
    const std::string name = std::string(c.name) + ", call " + std::to_string(first) +
                             first_failure_name(failure);
    test::StoreFixture fixture(2, test::scratch_parent());
    test::StoreFixture after(2, test::scratch_parent());
    test::configure(after, c.path);
    test::seeded_and_closed(fixture, c);
    test::PowerLossDisk disk(fixture.root());
    FaultInjector faults;
    fixture.open(faults.over(disk.ops()));
    faults.fail_after_effect(failure != FirstFailure::honest);
    faults.fail_with(failure == FirstFailure::mkdir_says_exists ? EEXIST : EIO);
    faults.reset(first, FaultInjector::kNever);
    disk.start();
    const auto staged = fixture.root() / "staged";
    const test::ChangeAnswer answer = test::run_change(fixture.store(), c, peer_, staged);
    const bool failed_any = faults.failures() > 0;
    faults.reset(FaultInjector::kNever, FaultInjector::kNever);
    faults.fail_after_effect(false);
    if (!failed_any) {
      fixture.close();
      return false;
    }
    const int failed_live = failed_parts();
    if (answer.held) {
      EXPECT_FALSE(fixture.store().retry_recovery()) << name << ": the retry left something";
    }
    // The first telling: what the block serves once it was told.
    const ReadResult first_told = fixture.store().do_read(kId);
    EXPECT_TRUE(first_told.ok || first_told.code == ErrorCode::BLOCK_NOT_FOUND) << name;
    EXPECT_EQ(first_told.ok && first_told.data != kOld, answer.ok)
        << name << ": serves other than it told";
    const std::size_t told_first_at = disk.snapshot_count();
    const test::ChangeAnswer again = test::run_change(fixture.store(), c, peer_, staged);
    disk.finish();
    const ReadResult second_told = fixture.store().do_read(kId);
    EXPECT_TRUE(again.ok) << name << ": sent again, code " << static_cast<int>(again.code);
    EXPECT_EQ(second_told.data, answer.ok ? twice_ : once_)
        << name << ": sent again, the block holds other bytes";
    fixture.close();
    if (failed_parts() > failed_live) return true;  // the live store is already broken

    for (std::size_t s = 0; s < disk.snapshot_count(); ++s) {
      const long cut_at = disk.snapshot_call(s);
      if (cut_at < first) continue;  // before the failure: the plain power-loss sweep's
      std::optional<std::optional<Bytes>> told;
      if (s + 1 == disk.snapshot_count()) {
        told = std::optional<Bytes>(second_told.data);
      } else if (s == told_first_at) {
        told.emplace(first_told.ok ? std::optional<Bytes>(first_told.data) : std::nullopt);
      }
      // One policy a cut outside the full sweep, turning across cuts.
      test::for_each_loss(disk, s, test::full_sweeps(), static_cast<std::size_t>(first) + s,
                          [&](PowerLoss policy, std::size_t v, const std::string& loss) {
        const std::string label =
            name + ", cut " +
            (s + 1 == disk.snapshot_count() ? "after the second answer"
             : s == told_first_at           ? "after the first answer"
                                            : "before call " + std::to_string(cut_at)) +
            ", " + loss;
        if (!disk.write_image(s, policy, v, after.root())) return;
        const int failed = failed_parts();
        check_image(after, told, answer.ok && s >= told_first_at, label);
        tally_.count(failed);
      });
    }
    return true;
  }

  std::pair<nlohmann::json, Bytes> peer_;
  Bytes once_;
  Bytes twice_;
  Tally tally_;
};

TEST_P(ResendPowerCutTest, EveryCutOfTheResendKeepsWhatWasTold) {
  std::vector<long> mkdirs, renames;
  const long calls = clean_calls(mkdirs, renames);
  auto among = [](const std::vector<long>& calls, long call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  for (long first = 0; first < calls; ++first) {
    // Outside the full sweep: a lie by every rename and mkdir, an honest
    // failure of the call after each (the next rename, or the flush that
    // makes it durable), and both for one other call in eight.
    const bool is_mkdir = among(mkdirs, first);
    const bool makes_name = is_mkdir || among(renames, first);
    const bool after_name = among(mkdirs, first - 1) || among(renames, first - 1);
    const bool other = test::sampled(first, 8);
    const bool full = test::full_sweeps();
    if (full || after_name || other) sweep(first, FirstFailure::honest);
    if (full || makes_name || other) sweep(first, FirstFailure::lie);
    if (is_mkdir) sweep(first, FirstFailure::mkdir_says_exists);
  }
  EXPECT_GT(tally_.swept, 0);
  tally_.record("images");
}

INSTANTIATE_TEST_SUITE_P(Paths, ResendPowerCutTest, ::testing::ValuesIn(resend_cases()),
                         resend_case_name);

}  // namespace
}  // namespace qel::storage
