// A change held by two failing calls (its undo failed too, so its error is
// told only once the store settles it), on every change path:
//  - a power cut before every disk call of the retry that settles it, and
//    once after the retry told the error, under every loss policy;
//  - the same for the recovery of a restart that comes before any retry;
//  - the same for the retry after a restart whose recovery met a failing
//    call of its own (refused, or failing once it took effect);
//  - a listing, a cluster snapshot or a restart taken while the disk still
//    fails, with each manifest cache on, then a read once the disk heals
//    and the retry settles it: what is served (bytes, head_hash,
//    generation, last_commit_id) is what the disk holds.
// Each checks the live store, the store after reopening and the outbox as a
// peer pulls it. The full sweeps run under QEL_FULL_SWEEPS=1; otherwise a
// fixed sample of the failing pairs and of the loss policies.

#include <gtest/gtest.h>
#include <unistd.h>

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
using test::failed_parts;
using test::FaultInjector;
using test::kId;
using test::kOld;
using test::PowerLoss;
using test::Tally;

std::string case_name(const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; }

// Calls `visit` (first, second) for every pair of failing calls that holds
// the change, found on a plain disk, until it returns false; outside the
// full sweep only one first call in `every` is tried.
template <typename Visit>
void for_each_held_pair(const ChangeCase& c, const std::pair<nlohmann::json, Bytes>& peer,
                        long every, Visit visit) {
  FaultInjector faults;
  // Writes in place as the power-loss disk does, at most half a time, so
  // that a change makes the same calls on both.
  FileOps half_writes = test::without_flushes();
  half_writes.pwrite = [](int fd, const void* data, size_t length, off_t offset) {
    return ::pwrite(fd, data, length > 1 ? (length + 1) / 2 : length, offset);
  };
  // The change with calls `first` and `second` failing; whether it was
  // held, and into `calls` how many calls it made, into `failures` how
  // many failed.
  auto run = [&](long first, long second, long& calls, long& failures) {
    test::StoreFixture fixture(2, test::scratch_parent());
    faults.reset(FaultInjector::kNever, FaultInjector::kNever);
    test::open_seeded(fixture, c, faults.over(half_writes, false));
    // Reopened, as on the power-loss disk: a new run flushes what it finds.
    fixture.open(faults.over(half_writes, false));
    faults.reset(first, FaultInjector::kNever, second);
    const test::ChangeAnswer answer =
        test::run_change(fixture.store(), c, peer, fixture.root() / "staged");
    calls = faults.calls();
    failures = faults.failures();
    faults.reset(FaultInjector::kNever, FaultInjector::kNever);
    return answer.held;
  };
  for (long first = 0; first < 200; ++first) {
    long calls = 0, failures = 0;
    run(first, FaultInjector::kNever, calls, failures);
    if (failures == 0) return;  // past the change's last call
    if (!test::sampled(first, every)) continue;
    for (long second = first + 1; second < calls; ++second) {
      long pair_calls = 0;
      if (run(first, second, pair_calls, failures) && !visit(first, second)) return;
    }
  }
}

// Who settles the held change: the store's retry, the recovery of a
// restart, or the retry after a restart whose recovery met a failing call
// (refused, or failing after it took effect).
enum class Settler { retry, restart, retry_after_failed_recovery };

class HeldChangePowerCutTest : public ::testing::TestWithParam<ChangeCase> {
 protected:
  void SetUp() override {
    peer_ = test::peer_change(GetParam());
    expected_new_ = test::changed_body(GetParam(), peer_);
  }

  // Every image of `disk` up to snapshot `told_at`, the one taken after the
  // settler told what it did (`told_stands`: whether the change stands);
  // `served_stands`: what was told before the first snapshot, if anything.
  void sweep_images(const test::PowerLossDisk& disk, std::size_t told_at, bool told_stands,
                    const std::set<std::string>& before, long salt, const std::string& name,
                    std::optional<bool> served_stands = std::nullopt) {
    const ChangeCase& c = GetParam();
    test::StoreFixture after(2, test::scratch_parent());
    test::configure(after, c.path);
    for (std::size_t s = 0; s <= told_at; ++s) {
      // One policy a cut outside the full sweep, turning across cuts.
      test::for_each_loss(disk, s, test::full_sweeps(), static_cast<std::size_t>(salt) + s,
                          [&](PowerLoss policy, std::size_t v, const std::string& loss) {
        const std::string label =
            name + ", cut " +
            (s == told_at ? "after the answer"
                          : "before call " + std::to_string(disk.snapshot_call(s))) +
            ", " + loss;
        if (!disk.write_image(s, policy, v, after.root())) return;
        const int failed = failed_parts();
        after.open(test::without_flushes());
        ReadResult read = after.store().do_read(kId);
        bool stands = read.ok && read.data == expected_new_;
        if (s == told_at) {
          EXPECT_EQ(stands, told_stands) << label << ": the cut undid what was told";
          stands = told_stands;
        }
        if (served_stands) {
          EXPECT_EQ(stands, *served_stands) << label << ": the cut undid what was served";
          stands = *served_stands;
        }
        if (read.ok) test::expect_manifest_matches_body(after.body_path(kId), kId, label);
        test::expect_block(after.store(), after.data_dir(), c, before, stands, expected_new_,
                           label);
        test::expect_lands_once(after.store(), c, stands, peer_, after.root() / "staged",
                                expected_new_, label);
        after.close();
        test::expect_no_temporaries(after.root(), label);
        tally_.count(failed);
      });
    }
  }

  // The change held by calls `first` and `second` failing, then settled
  // over the power-loss disk and every image of that checked. For
  // retry_after_failed_recovery the restart's call `recovery_fails` fails
  // (`after_effect`: once it took effect); false when the restart made
  // fewer calls.
  bool settle_and_sweep(Settler settler, long first, long second, long recovery_fails = 0,
                        bool after_effect = false) {
    const ChangeCase& c = GetParam();
    std::string name = std::string(c.name) + ", calls " + std::to_string(first) + " and " +
                       std::to_string(second) + " failed, settled by ";
    name += settler == Settler::retry     ? "the retry"
            : settler == Settler::restart ? "a restart"
                                          : "the retry after the restart's call " +
                                                std::to_string(recovery_fails) + " failed" +
                                                (after_effect ? " after its effect" : "");
    test::StoreFixture fixture(2, test::scratch_parent());
    const auto before = test::seeded_and_closed(fixture, c);

    test::PowerLossDisk disk(fixture.root());
    FaultInjector faults;
    fixture.open(faults.over(disk.ops()));
    faults.reset(first, FaultInjector::kNever, second);
    const test::ChangeAnswer answer =
        test::run_change(fixture.store(), c, peer_, fixture.root() / "staged");
    faults.reset(FaultInjector::kNever, FaultInjector::kNever);
    EXPECT_TRUE(answer.held) << name << ": held on the plain disk only";
    if (!answer.held) return false;
    ++held_;
    const int failed = failed_parts();
    bool told_stands = false;
    if (settler == Settler::retry_after_failed_recovery) {
      fixture.close();
      faults.fail_after_effect(after_effect);
      faults.reset(recovery_fails, FaultInjector::kNever);
      fixture.open(faults.over(disk.ops()));
      const bool met = faults.failures() > 0;
      faults.reset(FaultInjector::kNever, FaultInjector::kNever);
      faults.fail_after_effect(false);
      if (!met) return false;
    }
    // A block the failed restart served (or told absent) was settled then:
    // what it told stays.
    std::optional<bool> served_stands;
    if (settler == Settler::retry_after_failed_recovery) {
      const ReadResult served = fixture.store().do_read(kId);
      if (served.ok || served.code == ErrorCode::BLOCK_NOT_FOUND) {
        served_stands = served.ok && served.data == expected_new_;
      }
    }
    disk.start();
    if (settler == Settler::restart) {
      fixture.close();
      fixture.open(disk.ops());
      const ReadResult read = fixture.store().do_read(kId);
      disk.finish();
      // A restart drops the held answer: the change may have been finished.
      told_stands = read.ok && read.data == expected_new_;
    } else {
      EXPECT_FALSE(fixture.store().retry_recovery()) << name << ": the retry left something";
      disk.finish();
      if (settler == Settler::retry_after_failed_recovery) {
        // The restart dropped the held answer: what the retry serves is told.
        const ReadResult read = fixture.store().do_read(kId);
        told_stands = read.ok && read.data == expected_new_;
        if (served_stands) {
          EXPECT_EQ(told_stands, *served_stands) << name << ": served differently";
        }
      }
    }
    const std::size_t told_at = disk.snapshot_count() - 1;
    test::expect_block(fixture.store(), fixture.data_dir(), c, before, told_stands,
                       expected_new_, name + " settled");
    fixture.close();
    if (failed_parts() > failed) {
      tally_.count(failed);  // the live store is already broken
      return true;
    }
    sweep_images(disk, told_at, told_stands, before, first + second + recovery_fails, name,
                 served_stands);
    return true;
  }

  // For every pair of failing calls that holds the change (sampled outside
  // the full sweep): the settler runs over the power-loss disk and every
  // image of it is checked.
  void sweep(Settler settler) {
    const ChangeCase& c = GetParam();
    long pairs = 0;
    for_each_held_pair(c, peer_, 8, [&](long first, long second) {
      if (settler != Settler::retry_after_failed_recovery) {
        // Outside the full sweep: the first held pair and one in two after it.
        return !test::sampled(pairs++, 2) || settle_and_sweep(settler, first, second);
      }
      // Each failed call of the restart multiplies the sweep: in the full
      // sweep one held pair in eight, each of the restart's calls refused
      // and failing after its effect; otherwise the first held pair and one
      // in sixteen after it, one of the restart's calls in four, refused or
      // failing after its effect in turn.
      const bool full = test::full_sweeps();
      if (pairs++ % (full ? 8 : 16) != 0) return true;
      for (long k = 0;; ++k) {
        if (!test::sampled(k + first, 4)) continue;
        bool reached = false;
        for (const bool after_effect : {false, true}) {
          if (!full && after_effect != ((k + second) % 2 == 1)) continue;
          reached = settle_and_sweep(settler, first, second, k, after_effect) || reached;
        }
        if (!reached) return true;
      }
    });
    EXPECT_GT(held_, 0) << "no pair of failing calls held the change";
  }

  std::pair<nlohmann::json, Bytes> peer_;
  Bytes expected_new_;
  Tally tally_;
  long held_ = 0;
};

TEST_P(HeldChangePowerCutTest, EveryCutOfTheRetryKeepsWhatItTold) {
  sweep(Settler::retry);
  tally_.record("images");
}

TEST_P(HeldChangePowerCutTest, EveryCutOfTheRecoveryKeepsWhatItServed) {
  sweep(Settler::restart);
  tally_.record("images");
}

TEST_P(HeldChangePowerCutTest, EveryCutOfTheRetryAfterAFailedRecoveryKeepsWhatItServed) {
  sweep(Settler::retry_after_failed_recovery);
  tally_.record("images");
}

INSTANTIATE_TEST_SUITE_P(Paths, HeldChangePowerCutTest,
                         ::testing::ValuesIn(test::every_change_path()), case_name);

// What a read serves of kId against what its files hold: the manifest
// describes the body, and the read, the block's info and the listing give
// that manifest's head_hash, generation and last_commit_id.
void expect_served_as_stored(BlockStore& store, const test::StoreFixture& fixture,
                             const std::string& label) {
  ReadResult read = store.do_read(kId);
  if (!read.ok) {
    EXPECT_EQ(read.code, ErrorCode::BLOCK_NOT_FOUND) << label;
    return;
  }
  test::expect_manifest_matches_body(fixture.body_path(kId), kId, label);
  auto object = read_manifest_object(fixture.body_path(kId));
  ASSERT_TRUE(object) << label;
  auto stored = manifest_from_json(*object, kId);
  ASSERT_TRUE(stored) << label;
  EXPECT_EQ(read.manifest.head_hash, stored->head_hash) << label << ": read";
  EXPECT_EQ(read.manifest.generation, stored->generation) << label << ": read";
  EXPECT_EQ(read.manifest.last_commit_id, stored->last_commit_id) << label << ": read";
  BlockInfo info = store.do_get_block_info(kId);
  EXPECT_EQ(info.head_hash, stored->head_hash) << label << ": block info";
  EXPECT_EQ(info.generation, stored->generation) << label << ": block info";
  EXPECT_EQ(info.last_commit_id, stored->last_commit_id) << label << ": block info";
  EXPECT_EQ(info.size_bytes, read.data.size()) << label << ": block info";
  const nlohmann::json folder = store.do_folder_summary(std::string(kId).substr(0, 2));
  bool listed = false;
  for (const auto& block : folder.value("blocks", nlohmann::json::array())) {
    if (block.value("block_id", "") != kId) continue;
    listed = true;
    const auto& commit = block["last_commit_id"];
    EXPECT_EQ(commit.is_string() ? commit.get<std::string>() : "", stored->last_commit_id)
        << label << ": listing";
    EXPECT_EQ(block.value("size_bytes", std::uint64_t{0}), read.data.size())
        << label << ": listing";
  }
  EXPECT_TRUE(listed) << label << ": the block is not listed";
}

enum class Cache { metadata_index, incremental_inventory, hash_cache };
enum class WhileHeld { listing, snapshot, restart };

struct CacheCase {
  Cache cache;
  WhileHeld while_held;
};

void PrintTo(const CacheCase& c, std::ostream* os) {
  *os << static_cast<int>(c.cache) << "/" << static_cast<int>(c.while_held);
}

std::string cache_case_name(const ::testing::TestParamInfo<CacheCase>& info) {
  static const char* caches[] = {"MetadataIndex", "IncrementalInventory", "HashCache"};
  static const char* scenes[] = {"Listing", "Snapshot", "Restart"};
  return std::string(caches[static_cast<int>(info.param.cache)]) +
         scenes[static_cast<int>(info.param.while_held)];
}

class HeldChangeCacheTest : public ::testing::TestWithParam<CacheCase> {
 protected:
  void configure(test::StoreFixture& fixture, const ChangeCase& c) {
    test::configure(fixture, c.path);
    fixture.config().hash_cache = GetParam().cache == Cache::hash_cache;
    fixture.config().metadata_index = GetParam().cache == Cache::metadata_index;
    fixture.config().incremental_inventory = GetParam().cache == Cache::incremental_inventory;
  }
};

TEST_P(HeldChangeCacheTest, WhatIsServedOnceSettledIsWhatIsStored) {
  Tally tally;
  // A write of the same size: the body put back is as long as the one the
  // cache may hold a manifest of.
  std::vector<ChangeCase> paths = test::every_change_path();
  paths.push_back({"WriteSameSize", test::ChangePath::write_same_size});
  const long param =
      static_cast<long>(GetParam().cache) * 3 + static_cast<long>(GetParam().while_held);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const ChangeCase& c = paths[i];
    // Outside the full sweep each case takes one path in four, the same-size
    // write always.
    if (c.path != test::ChangePath::write_same_size &&
        !test::sampled(static_cast<long>(i) + param, 4)) {
      continue;
    }
    const auto peer = test::peer_change(c);
    const Bytes expected_new = test::changed_body(c, peer);
    long held = 0;
    for_each_held_pair(c, peer, 8, [&](long first, long second) {
      const std::string label = std::string(c.name) + ", calls " + std::to_string(first) + " and " +
                                std::to_string(second) + " failed";
      test::StoreFixture fixture(2, test::scratch_parent());
      FaultInjector faults;
      configure(fixture, c);
      fixture.open(faults.ops());
      test::seed(fixture.store(), c);
      fixture.open(faults.ops());  // a new run, as where the pair was found
      const auto before = test::journal_ids(fixture.data_dir());
      faults.reset(first, FaultInjector::kNever, second);
      const auto staged = fixture.root() / "staged";
      const test::ChangeAnswer answer = test::run_change(fixture.store(), c, peer, staged);
      // Another cache may change the calls a change makes.
      if (!answer.held) return true;
      ++held;
      const int failed = failed_parts();
      // The disk keeps failing every change while the block is listed,
      // snapshotted or the node restarted.
      faults.reset(FaultInjector::kNever, 0);
      switch (GetParam().while_held) {
        case WhileHeld::listing:
          fixture.store().do_folder_summary(std::string(kId).substr(0, 2));
          break;
        case WhileHeld::snapshot:
          fixture.store().do_cluster_snapshot();
          break;
        case WhileHeld::restart:
          fixture.open(faults.ops());
          fixture.store().do_cluster_snapshot();
          break;
      }
      faults.reset(FaultInjector::kNever, FaultInjector::kNever);
      EXPECT_FALSE(fixture.store().retry_recovery()) << label << ": the retry left something";
      // A restart drops the held answer: the change may then have been
      // finished instead.
      ReadResult read = fixture.store().do_read(kId);
      const bool stands =
          GetParam().while_held == WhileHeld::restart && read.ok && read.data == expected_new;
      expect_served_as_stored(fixture.store(), fixture, label + " settled");
      test::expect_block(fixture.store(), fixture.data_dir(), c, before, stands, expected_new,
                         label + " settled");
      test::expect_lands_once(fixture.store(), c, stands, peer, staged, expected_new, label);
      expect_served_as_stored(fixture.store(), fixture, label + " changed again");
      fixture.open(test::without_flushes());
      expect_served_as_stored(fixture.store(), fixture, label + " reopened");
      test::expect_settled_journal(fixture.data_dir(), label + " reopened");
      test::expect_outbox_pullable(fixture.data_dir(), label + " reopened");
      tally.count(failed);
      return true;
    });
    EXPECT_GT(held, 0) << c.name << ": no pair of failing calls held the change";
  }
  tally.record("sequences");
}

INSTANTIATE_TEST_SUITE_P(
    Caches, HeldChangeCacheTest,
    ::testing::Values(CacheCase{Cache::metadata_index, WhileHeld::listing},
                      CacheCase{Cache::metadata_index, WhileHeld::snapshot},
                      CacheCase{Cache::metadata_index, WhileHeld::restart},
                      CacheCase{Cache::incremental_inventory, WhileHeld::listing},
                      CacheCase{Cache::incremental_inventory, WhileHeld::snapshot},
                      CacheCase{Cache::incremental_inventory, WhileHeld::restart},
                      CacheCase{Cache::hash_cache, WhileHeld::listing},
                      CacheCase{Cache::hash_cache, WhileHeld::snapshot},
                      CacheCase{Cache::hash_cache, WhileHeld::restart}),
    cache_case_name);

}  // namespace
}  // namespace qel::storage
