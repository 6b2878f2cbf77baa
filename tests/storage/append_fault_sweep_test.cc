// The commit fault sweep for appends (each of the three ways a linear body
// grows, and the mergeable rebuild) and for applied replicated commits: fail
// one disk-changing call, or "crash" from one call on. After a failed call
// the live store is checked first (expect_live_store: what it serves, that
// the store settles what it was left, that the retried append lands once);
// then the store is reopened so that recovery runs, and the checks are that
// the block reads as what the live store held (after a crash: the old or the
// new content) with a matching manifest that scrubs clean and takes the next
// append, that every journal record is settled, that applied local commits
// have their outbox records, that nothing temporary is left among the
// blocks, and that an operation reported done is there.

#include <gtest/gtest.h>

#include <optional>

#include "storage/block_store.h"
#include "storage/content_hash.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"
#include "tests/storage/fault_injection.h"
#include "tests/storage/recovery_checks.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::kId;
using test::kOld;
using test::FaultInjector;

const Bytes kTail = bytes_of("+appended");

enum class Mode { fail_one, crash };
enum class Op { rebuild, temp_copy, in_place, mergeable, apply_linear, apply_mergeable };

struct SweepCase {
  const char* name;
  Op op;
  Mode mode;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

bool is_mergeable(Op op) { return op == Op::mergeable || op == Op::apply_mergeable; }

void configure(test::StoreFixture& fixture, Op op) {
  fixture.config().hash_cache = true;
  fixture.config().append_fast_path = op == Op::temp_copy;
  fixture.config().true_append_fast_path = op == Op::in_place;
}

// The block before the operation: local content, mergeable where needed.
void seed(BlockStore& store, Op op) {
  CommitOptions options;
  if (is_mergeable(op)) options.consistency_mode = "mergeable";
  ASSERT_TRUE(store.do_append(kId, kOld, options).ok);
}

// A peer's commit that extends the seeded block by kTail.
nlohmann::json peer_commit(BlockStore& store, Op op) {
  BlockInfo info = store.do_get_block_info(kId);
  CommitInfo c;
  c.block_id = kId;
  c.op = "append";
  c.consistency_mode = op == Op::apply_mergeable ? "mergeable_append" : "linear";
  c.base_head_hash = info.head_hash;
  c.base_size = info.size_bytes;
  Bytes body = kOld;
  body.insert(body.end(), kTail.begin(), kTail.end());
  c.new_head_hash = sha3_256_hex(body);
  c.new_size = body.size();
  c.body_hash = sha3_256_hex(kTail);
  c.generation = 2;
  c.origin_node_id = "peer-1";
  c.created_at_us = 1;  // fixed, so every run builds the same commit id
  c.client_microtimestamp = 1;
  return commit_to_json(test::with_own_commit_id(c));
}

struct Outcome {
  bool ok = false;
  ErrorCode code = ErrorCode::INTERNAL_ERROR;
};

Outcome run(BlockStore& store, Op op, const nlohmann::json& commit) {
  if (op == Op::apply_linear || op == Op::apply_mergeable) {
    ApplyCommitResult r = store.do_apply_commit(commit, kTail);
    return {r.ok, r.code};
  }
  CommitOptions options;
  if (op == Op::mergeable) options.consistency_mode = "mergeable";
  AppendResult r = store.do_append(kId, kTail, options);
  return {r.ok, r.code};
}

// What the block holds after the operation succeeds, from a run without
// faults (a mergeable body is ordered by the entries, not by arrival).
Bytes expected_new_body(Op op) {
  test::StoreFixture fixture;
  configure(fixture, op);
  fixture.open();
  seed(fixture.store(), op);
  const auto commit = peer_commit(fixture.store(), op);
  EXPECT_TRUE(run(fixture.store(), op, commit).ok);
  return fixture.store().do_read(kId).data;
}

void expect_settled(test::StoreFixture& fixture, const std::string& label) {
  test::expect_settled_journal(fixture.data_dir(), label);
  test::expect_no_temporaries(fixture.root(), label);
}

class AppendFaultSweepTest : public ::testing::TestWithParam<SweepCase> {};

TEST_P(AppendFaultSweepTest, EveryStepLeavesOldOrNew) {
  const Op op = GetParam().op;
  const Bytes expected_new = expected_new_body(op);
  ASSERT_NE(expected_new, kOld);
  FaultInjector faults;
  bool reached_success = false;
  for (long n = 0; n < 200 && !reached_success; ++n) {
    const std::string label = std::string(GetParam().name) + " call " + std::to_string(n);
    test::StoreFixture fixture;
    configure(fixture, op);
    fixture.open(faults.ops());
    faults.reset(FaultInjector::kNever, FaultInjector::kNever);
    seed(fixture.store(), op);
    const auto commit = peer_commit(fixture.store(), op);

    if (GetParam().mode == Mode::fail_one) {
      faults.reset(n, FaultInjector::kNever);
    } else {
      faults.reset(FaultInjector::kNever, n);
    }
    const Outcome outcome = run(fixture.store(), op, commit);
    reached_success = faults.failures() == 0;
    if (reached_success) {
      EXPECT_TRUE(outcome.ok) << label;
    }
    if (!outcome.ok) {
      EXPECT_EQ(outcome.code, ErrorCode::IO_ERROR) << label;
    }

    faults.reset(FaultInjector::kNever, FaultInjector::kNever);
    std::optional<Bytes> live;
    if (GetParam().mode == Mode::fail_one) {
      // The next change is the client's retry of the same append.
      CommitOptions next;
      if (is_mergeable(op)) next.consistency_mode = "mergeable";
      live = test::expect_live_store(fixture.store(), fixture.data_dir(), kId, outcome.ok, kOld,
                                     expected_new, kTail, next, label);
    }
    fixture.open(FileOps::posix());  // restart: recovery runs
    ReadResult read = fixture.store().do_read(kId);
    ASSERT_TRUE(read.ok) << label;
    EXPECT_EQ(read.manifest.consistency_mode,
              is_mergeable(op) ? "mergeable_append" : "linear")
        << label;
    if (live) {
      EXPECT_EQ(read.data, *live) << label << ": the restart changed what the live store held";
      if (is_mergeable(op)) {
        EXPECT_EQ(read.manifest.append_entries.size(), outcome.ok ? 3u : 2u) << label;
      }
    } else {
      EXPECT_TRUE(read.data == kOld || read.data == expected_new) << label;
      if (outcome.ok) {
        EXPECT_EQ(read.data, expected_new) << label;
      }
      if (is_mergeable(op)) {
        EXPECT_EQ(read.manifest.append_entries.size(), read.data == kOld ? 1u : 2u) << label;
      }
    }
    expect_settled(fixture, label);
    // The store goes on: one more append lands on whatever survived.
    test::expect_sound_block(fixture.store(), fixture.body_path(kId), kId, label);
  }
  EXPECT_TRUE(reached_success);
}

INSTANTIATE_TEST_SUITE_P(
    Commits, AppendFaultSweepTest,
    ::testing::Values(SweepCase{"RebuildFailOne", Op::rebuild, Mode::fail_one},
                      SweepCase{"RebuildCrash", Op::rebuild, Mode::crash},
                      SweepCase{"TempCopyFailOne", Op::temp_copy, Mode::fail_one},
                      SweepCase{"TempCopyCrash", Op::temp_copy, Mode::crash},
                      SweepCase{"InPlaceFailOne", Op::in_place, Mode::fail_one},
                      SweepCase{"InPlaceCrash", Op::in_place, Mode::crash},
                      SweepCase{"MergeableFailOne", Op::mergeable, Mode::fail_one},
                      SweepCase{"MergeableCrash", Op::mergeable, Mode::crash},
                      SweepCase{"ApplyLinearFailOne", Op::apply_linear, Mode::fail_one},
                      SweepCase{"ApplyLinearCrash", Op::apply_linear, Mode::crash},
                      SweepCase{"ApplyMergeableFailOne", Op::apply_mergeable, Mode::fail_one},
                      SweepCase{"ApplyMergeableCrash", Op::apply_mergeable, Mode::crash}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::storage
