// A failed change settled for good, on every change path: after each first
// failing disk call a second failing call is swept over every later call
// (the undo's among them), and a third after each pair from the applied
// record's rename on; the store settles what it was left either by its
// retry or by a restart before any retry; a power cut is taken before every
// call of a failing change's undo, under every loss policy; a change is
// killed at each step; and a node gives up the writer lock with a change unsettled. Each
// case checks the live store, the store after reopening and the outbox as a
// peer pulls it (settled_failure_checks.h), and that the change, retried or
// resent, lands once.

#include <gtest/gtest.h>

#include <array>
#include <optional>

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
using test::FaultInjector;
using test::kId;
using test::kOld;
using test::kOtherId;
using test::PowerLoss;

using test::failed_parts;
using test::Tally;

std::string case_name(const ::testing::TestParamInfo<ChangeCase>& info) {
  return info.param.name;
}

enum class Settle { by_retry, by_restart };

const char* how(Settle settle) { return settle == Settle::by_retry ? " by retry" : " by restart"; }

class SecondFailureSweepTest : public ::testing::TestWithParam<ChangeCase> {
 protected:
  void SetUp() override {
    peer_ = test::peer_change(GetParam());
    expected_new_ = test::changed_body(GetParam(), peer_);
  }

  // One change with calls `first`, `second` and `third` failing, and every
  // call from `dead` on (the disk gone, or the process killed); returns the
  // calls it made.
  long run(long first, long second, Settle settle, const std::string& label,
           long third = FaultInjector::kNever, long dead = FaultInjector::kNever) {
    const ChangeCase& c = GetParam();
    test::StoreFixture fixture(2, test::scratch_parent());
    faults_.reset(FaultInjector::kNever, FaultInjector::kNever);
    const auto before = test::open_seeded(fixture, c, faults_.ops());
    const std::string data_dir = fixture.data_dir();
    const auto staged = fixture.root() / "staged";

    faults_.reset(first, dead, second, third);
    const test::ChangeAnswer answer = test::run_change(fixture.store(), c, peer_, staged);
    const long calls = faults_.calls();
    last_failures_ = faults_.failures();
    record_renames_ = faults_.renames_onto(commits_dir(data_dir).string());
    faults_.reset(FaultInjector::kNever, FaultInjector::kNever);
    if (!answer.ok) {
      EXPECT_EQ(answer.code, ErrorCode::IO_ERROR) << label;
    }
    // A held error is told once the retry settled its change; a restart
    // before that leaves the request unanswered, and either end is true.
    const bool told = answer.ok || !answer.held || settle == Settle::by_retry;

    // Live: the change's block is refused until settled, or serves what the
    // answer said; every other block is served; the outbox announces only
    // what stands.
    BlockStore& store = fixture.store();
    ReadResult live = store.do_read(kId);
    if (answer.held) {
      EXPECT_EQ(live.code, ErrorCode::IO_ERROR) << label << ": a held change is served";
    }
    if (!live.ok && live.code == ErrorCode::IO_ERROR) {
      EXPECT_FALSE(answer.ok) << label << ": a change answered ok is refused";
      EXPECT_EQ(store.recovery_status()["unsettled_blocks"], 1) << label;
    } else if (answer.ok) {
      EXPECT_EQ(live.data, expected_new_) << label << ": live, the change answered ok is lost";
    } else if (c.had_body) {
      EXPECT_EQ(live.data, kOld) << label << ": live, a change answered with an error is served";
    } else {
      EXPECT_EQ(live.code, ErrorCode::BLOCK_NOT_FOUND) << label;
    }
    EXPECT_TRUE(store.do_read(kOtherId).ok) << label;
    test::expect_outbox_pullable(data_dir, label + " live");
    for (const std::string& id : test::journal_ids(data_dir)) {
      if (before.count(id) == 0 && test::record_status(data_dir, id) != kAppliedLocal) {
        EXPECT_FALSE(std::filesystem::exists(outbox_record_path(data_dir, id)))
            << label << " live: an outbox record for a change that can still be voided";
      }
    }

    if (settle == Settle::by_retry) {
      EXPECT_FALSE(store.retry_recovery()) << label << ": the retry left something";
      test::expect_block(store, data_dir, c, before, answer.ok, expected_new_, label + " retried");
    }
    fixture.open(test::without_flushes());
    bool stands = answer.ok;
    if (!told) {
      ReadResult read = fixture.store().do_read(kId);
      stands = read.ok && read.data == expected_new_;
    }
    test::expect_block(fixture.store(), data_dir, c, before, stands, expected_new_,
                       label + " reopened");
    test::expect_no_temporaries(fixture.root(), label + " reopened");
    test::expect_lands_once(fixture.store(), c, stands, peer_, staged, expected_new_, label);
    return calls;
  }

  // The change without failures; returns the calls it made.
  long run_clean() {
    return run(FaultInjector::kNever, FaultInjector::kNever, Settle::by_retry,
               std::string(GetParam().name) + " without failures");
  }

  // Each call fails first, settled by the retry and by a restart, and
  // every later call (one pair in `every` outside the full sweep) fails
  // second, settled by either in turn. `how_failed` ends each call's label.
  void sweep_failing_pairs(const std::string& how_failed, long every) {
    Tally tally;
    bool reached_end = false;
    for (long first = 0; first < 200 && !reached_end; ++first) {
      const std::string label =
          std::string(GetParam().name) + " call " + std::to_string(first) + how_failed;
      long calls = 0;
      for (Settle settle : {Settle::by_retry, Settle::by_restart}) {
        const int failed = failed_parts();
        calls = run(first, FaultInjector::kNever, settle, label + how(settle));
        tally.count(failed);
        reached_end = last_failures_ == 0;
        if (reached_end) break;
      }
      for (long second = first + 1; second < calls && !reached_end; ++second) {
        if (!test::sampled(first * 1000 + second, every)) continue;
        const Settle settle = (first + second) % 2 == 0 ? Settle::by_retry : Settle::by_restart;
        const int failed = failed_parts();
        run(first, second, settle,
            label + " then " + std::to_string(second) + how_failed + how(settle));
        tally.count(failed);
      }
    }
    EXPECT_TRUE(reached_end);
    tally.record("sequences");
  }

  FaultInjector faults_;
  long last_failures_ = 0;
  // The calls of the last run that renamed a commit record into place.
  std::vector<long> record_renames_;
  std::pair<nlohmann::json, Bytes> peer_;
  Bytes expected_new_;
};

TEST_P(SecondFailureSweepTest, EveryFailureIsSettledAsAnswered) {
  sweep_failing_pairs("", 1);
}

// A third failing call after every pair from the applied record's rename
// on, where three calls in a row may leave nothing on disk that voids the
// change (its record, its undo): each sequence is settled both by the retry
// and by a restart that comes before any retry. (Before that rename the
// record is staged, which recovery never lets stand beside a kept body.)
// Outside the full sweep one third call in two.
TEST_P(SecondFailureSweepTest, EveryThirdFailureIsSettledAsAnswered) {
  Tally tally;
  const std::string name = GetParam().name;
  const long clean_calls = run_clean();
  ASSERT_FALSE(record_renames_.empty());
  for (long first = record_renames_.back(); first < clean_calls; ++first) {
    const long first_calls = run(first, FaultInjector::kNever, Settle::by_retry,
                                 name + " call " + std::to_string(first));
    for (long second = first + 1; second < first_calls; ++second) {
      const std::string pair =
          name + " calls " + std::to_string(first) + ", " + std::to_string(second);
      const long calls = run(first, second, Settle::by_restart, pair);
      for (long third = second + 1; third < calls; ++third) {
        if (!test::sampled(second * 1000 + third, 2)) continue;
        for (Settle settle : {Settle::by_retry, Settle::by_restart}) {
          const int failed = failed_parts();
          run(first, second, settle,
              pair + ", " + std::to_string(third) + how(settle), third);
          tally.count(failed);
        }
      }
    }
  }
  EXPECT_GT(tally.swept, 0);
  tally.record("sequences");
}

// A disk that dies during a change: one failing call, then every call
// from a later one on fails (the disk gone, or the process killed in the
// undo), and a restart before any retry. Whatever the client was told holds
// after the restart, however many of the undo's calls failed. Outside the
// full sweep one dying call in two.
TEST_P(SecondFailureSweepTest, EveryDyingDiskLeavesWhatWasTold) {
  Tally tally;
  const std::string name = GetParam().name;
  const long clean_calls = run_clean();
  for (long first = FaultInjector::kNever; first < clean_calls; ++first) {
    const long first_calls =
        first == FaultInjector::kNever
            ? clean_calls
            : run(first, FaultInjector::kNever, Settle::by_retry,
                  name + " call " + std::to_string(first));
    for (long dead = first + 1; dead <= first_calls; ++dead) {
      if (!test::sampled(first * 1000 + dead, 2)) continue;
      const int failed = failed_parts();
      run(first, FaultInjector::kNever, Settle::by_restart,
          name + " call " + std::to_string(first) + " failed, dead from " + std::to_string(dead),
          FaultInjector::kNever, dead);
      tally.count(failed);
    }
  }
  EXPECT_GT(tally.swept, 0);
  tally.record("sequences");
}

// Each failing call first takes effect and only then reports failure, as
// network and FUSE file systems may: a rename, unlink or truncate said to
// have failed may be done. Alone after every call, settled by the retry and
// by a restart, and with a second such call after it (all pairs under
// QEL_FULL_SWEEPS=1, a fixed sample otherwise).
TEST_P(SecondFailureSweepTest, EveryFailureAfterItsEffectIsSettledAsAnswered) {
  faults_.fail_after_effect(true);
  sweep_failing_pairs(" done, failed", 12);
}

INSTANTIATE_TEST_SUITE_P(Paths, SecondFailureSweepTest, ::testing::ValuesIn(test::every_change_path()),
                         case_name);

// A power cut before every call of the undo that follows a failing call
// (and once after the answer), under two of the five loss policies each
// (every policy in turn across the failing calls).
class PowerCutDuringUndoTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(PowerCutDuringUndoTest, EveryCutLeavesTheChangeWholeOrAbsent) {
  const ChangeCase& c = GetParam();
  const auto peer = test::peer_change(c);
  const Bytes expected_new = test::changed_body(c, peer);
  Tally tally;
  bool reached_end = false;
  for (long first = 0; first < 200 && !reached_end; ++first) {
    test::StoreFixture fixture(2, test::scratch_parent());
    test::StoreFixture after(2, test::scratch_parent());
    test::configure(after, c.path);
    const auto before = test::seeded_and_closed(fixture, c);

    test::PowerLossDisk disk(fixture.root());
    FaultInjector faults;
    fixture.open(faults.over(disk.ops()));
    faults.reset(first, FaultInjector::kNever);
    disk.start();
    const auto staged = fixture.root() / "staged";
    const test::ChangeAnswer answer = test::run_change(fixture.store(), c, peer, staged);
    reached_end = faults.failures() == 0;
    disk.finish();
    fixture.close();
    if (reached_end) break;

    for (std::size_t s = 0; s < disk.snapshot_count(); ++s) {
      const long cut_at = disk.snapshot_call(s);
      if (cut_at < first) continue;  // before the failure: the plain power-loss sweep's
      const bool answered = s + 1 == disk.snapshot_count();
      for (std::size_t p = 0; p < test::kPowerLosses.size(); ++p) {
        // Two policies a cut, turning with the cut and the failing call, so
        // that neighbouring failures take the others.
        if ((static_cast<std::size_t>(first) + s + p) % test::kPowerLosses.size() >= 2) continue;
        const PowerLoss policy = test::kPowerLosses[p];
        const std::size_t variants =
            policy == PowerLoss::one_rename_lost ? disk.pending_renames(s) : 1;
        for (std::size_t v = 0; v < variants; ++v) {
          const std::string label = std::string(c.name) + ", call " + std::to_string(first) +
                                    " failed, cut before " + std::to_string(cut_at) + ", " +
                                    test::power_loss_name(policy) +
                                    (variants > 1 ? " #" + std::to_string(v) : "");
          if (!disk.write_image(s, policy, v, after.root())) continue;
          const int failed = failed_parts();
          after.open(test::without_flushes());
          ReadResult read = after.store().do_read(kId);
          bool stands = read.ok && read.data == expected_new;
          if (answered && !answer.held) stands = answer.ok;
          test::expect_block(after.store(), after.data_dir(), c, before, stands, expected_new,
                             label);
          test::expect_lands_once(after.store(), c, stands, peer, staged, expected_new, label);
          after.close();
          test::expect_no_temporaries(after.root(), label);
          tally.count(failed);
        }
      }
    }
  }
  EXPECT_TRUE(reached_end);
  tally.record("images");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PowerCutDuringUndoTest,
    ::testing::Values(ChangeCase{"Write", ChangePath::write},
                      ChangeCase{"AppendInPlace", ChangePath::append_in_place},
                      ChangeCase{"PeerWrite", ChangePath::peer_write},
                      ChangeCase{"PeerMerge", ChangePath::peer_merge},
                      ChangeCase{"PeerMergeNoBody", ChangePath::peer_merge, false}),
    case_name);

// The process killed at each step of a change to a block that had no body:
// after the restart the block is absent or holds the change, and the change
// resent lands.
class KilledChangeToNoBodyTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(KilledChangeToNoBodyTest, EveryKillLeavesTheBlockAbsentOrChanged) {
  const ChangeCase& c = GetParam();
  const auto peer = test::peer_change(c);
  const Bytes expected_new = test::changed_body(c, peer);
  FaultInjector faults;
  Tally tally;
  bool reached_end = false;
  for (long kill = 0; kill < 200 && !reached_end; ++kill) {
    const std::string label = std::string(c.name) + " killed at call " + std::to_string(kill);
    const int failed = failed_parts();
    test::StoreFixture fixture(2, test::scratch_parent());
    faults.reset(FaultInjector::kNever, FaultInjector::kNever);
    const auto before = test::open_seeded(fixture, c, faults.ops());
    const auto staged = fixture.root() / "staged";
    faults.reset(FaultInjector::kNever, kill);
    const test::ChangeAnswer answer = test::run_change(fixture.store(), c, peer, staged);
    reached_end = faults.failures() == 0;
    faults.reset(FaultInjector::kNever, FaultInjector::kNever);
    fixture.open(test::without_flushes());
    ReadResult read = fixture.store().do_read(kId);
    const bool stands = read.ok && read.data == expected_new;
    if (answer.ok || !answer.held) {
      EXPECT_EQ(stands, answer.ok) << label << ": the restart undid what was told";
    }
    test::expect_block(fixture.store(), fixture.data_dir(), c, before, stands, expected_new,
                       label);
    test::expect_no_temporaries(fixture.root(), label);
    test::expect_lands_once(fixture.store(), c, stands, peer, staged, expected_new, label);
    tally.count(failed);
  }
  EXPECT_TRUE(reached_end);
  tally.record("kills");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, KilledChangeToNoBodyTest,
    ::testing::Values(ChangeCase{"PeerMergeNoBody", ChangePath::peer_merge, false},
                      ChangeCase{"PeerWriteNoBody", ChangePath::peer_write, false},
                      ChangeCase{"MergeableAppendNoBody", ChangePath::mergeable_append, false},
                      ChangeCase{"AppendInPlaceNoBody", ChangePath::append_in_place, false}),
    case_name);

// A node that gives up the writer lock with a change it could not undo
// keeps refusing that block (and serves the others) until a writer settles
// it; the writer that takes the lock then serves the old body.
TEST(GivenUpWriterLockTest, UnsettledBlockStaysRefusedUntilAWriterSettlesIt) {
  const ChangeCase c{"AppendInPlace", ChangePath::append_in_place};
  const std::pair<nlohmann::json, Bytes> no_peer;
  FaultInjector faults;
  Tally tally;
  for (long first = 0; first < 60; ++first) {
    for (long second = first + 1; second < first + 12; ++second) {
      const std::string label =
          "calls " + std::to_string(first) + " and " + std::to_string(second) + " failed";
      test::StoreFixture fixture(2, test::scratch_parent());
      faults.reset(FaultInjector::kNever, FaultInjector::kNever);
      const auto before = test::open_seeded(fixture, c, faults.ops());
      faults.reset(first, FaultInjector::kNever, second);
      const test::ChangeAnswer answer =
          test::run_change(fixture.store(), c, no_peer, fixture.root() / "staged");
      faults.reset(FaultInjector::kNever, FaultInjector::kNever);
      if (answer.ok || fixture.store().recovery_status()["unsettled_blocks"] != 1) continue;
      const int failed = failed_parts();

      fixture.store().give_up_recovery();
      fixture.store().use_manifest_cache(false);
      EXPECT_EQ(fixture.store().do_read(kId).code, ErrorCode::IO_ERROR)
          << label << ": the node without the lock serves a block left unsettled";
      EXPECT_TRUE(fixture.store().do_read(kOtherId).ok) << label;

      // Another writer takes the lock and settles it; the node that gave up
      // the lock then serves what that writer left.
      BlockStore writer(fixture.io(), fixture.pool(), fixture.config(), 4096, nullptr, false, 256,
                        nullptr, test::without_flushes());
      writer.recover_journal();
      test::expect_block(writer, fixture.data_dir(), c, before, false, {}, label);
      ReadResult read = fixture.store().do_read(kId);
      EXPECT_TRUE(read.ok) << label << ": still refused once a writer settled it";
      EXPECT_EQ(read.data, kOld) << label;
      tally.count(failed);
    }
  }
  EXPECT_GT(tally.swept, 0);
  tally.record("handovers");
}

}  // namespace
}  // namespace qel::storage
