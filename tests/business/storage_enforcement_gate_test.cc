/*
 * Checks the gate that decides whether a storage request for a block may go on, from the
 * configured mode, the enabled flag and the enforcement entries. The gate returns true to let the
 * request through, or returns false after sending the error reply itself. A warning lets the
 * request pass and writes one line to standard error, which the table test captures and compares
 * whole. Tombstoned blocks are refused with a different code from other listed blocks.
 */
#include "business/storage_enforcement_gate.h"

#include <gtest/gtest.h>

#include "tests/business/enforcement_fixture.h"
#include "tests/business/recording_session.h"

namespace qel::business {
namespace {

using nlohmann::json;
using test::kBlockedId;
using test::kFreeId;
using test::kTombstonedId;

// A row describes one of three outcomes: a silent pass, a pass with a warning, or a refusal with a
// code and no warning.
struct GateCase {
  const char* name;
  std::string mode;
  bool enabled;
  std::string block_id;
  bool passes;
  std::string code;  // of the refusal, when refused
  bool warns;
};

class StorageEnforcementGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(StorageEnforcementGate, AnswersByModeAndEntry) {
  const GateCase& c = GetParam();
  SystemConfig system_config;
  system_config.enforcement_mode = c.mode;
  system_config.enforcement_enabled = c.enabled;
  test::RecordingSession recorder;
  ::testing::internal::CaptureStderr();
  const bool passed = check_storage_enforcement(
      system_config, test::enforcement_state_with_entries(), recorder.request(), "read",
      c.block_id, system::EnforcementOperation::read, "req-1", "");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(passed, c.passes);
  const auto replies = recorder.replies();
  // An empty code means no refusal, and then the client must hear nothing, even when a warning was
  // logged.
  if (c.code.empty()) {
    EXPECT_TRUE(replies.empty());
  } else {
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["error"]["code"], c.code);
    EXPECT_EQ(replies[0]["action"], "read");
    EXPECT_EQ(replies[0]["block_id"], c.block_id);
    EXPECT_EQ(replies[0]["request_id"], "req-1");
    // The call above passed an empty batch id, which is left out of the reply rather than sent as
    // an empty string.
    EXPECT_FALSE(replies[0].contains("batch_id"));
    const json& details = replies[0]["error"]["details"];
    EXPECT_EQ(details["enforcement_mode"], c.mode);
    const bool tombstone = c.block_id == kTombstonedId;
    EXPECT_EQ(details["physical_delete_required"], tombstone);
    EXPECT_EQ(details["reason_code"], tombstone ? "LEGAL" : "ABUSE");
    EXPECT_EQ(details["tombstone_id"], tombstone ? "ts-delete" : "ts-block");
  }
  if (c.warns) {
    EXPECT_EQ(err, "storage_enforcement_warn action=read block_id=" + c.block_id +
                       (c.block_id == kTombstonedId ? " reason=LEGAL tombstone=ts-delete\n"
                                                    : " reason=ABUSE tombstone=ts-block\n"));
  } else {
    EXPECT_EQ(err, "");
  }
}

// The enabled flag turns warn into a refusal but does not override off. Modes are compared with
// case, so "Enforce" is not "enforce" and only warns. An empty block id passes even with enforce
// and the flag both set.
INSTANTIATE_TEST_SUITE_P(
    Modes, StorageEnforcementGate,
    ::testing::Values(
        GateCase{"off_blocked", "off", true, kBlockedId, true, "", false},
        GateCase{"warn_blocked", "warn", false, kBlockedId, true, "", true},
        GateCase{"warn_tombstone", "warn", false, kTombstonedId, true, "", true},
        GateCase{"other_mode_acts_as_warn", "Enforce", false, kBlockedId, true, "", true},
        GateCase{"warn_enabled_refuses", "warn", true, kBlockedId, false,
                 "STORAGE_NETWORK_BLOCKLISTED", false},
        GateCase{"enforce_blocked", "enforce", false, kBlockedId, false,
                 "STORAGE_NETWORK_BLOCKLISTED", false},
        GateCase{"enforce_tombstone", "enforce", false, kTombstonedId, false,
                 "STORAGE_DELETE_TOMBSTONE_ACTIVE", false},
        GateCase{"enforce_unlisted", "enforce", false, kFreeId, true, "", false},
        GateCase{"enforce_empty_id", "enforce", true, "", true, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StorageEnforcementGateState, MissingStateLetsEverythingThrough) {
  SystemConfig system_config;
  system_config.enforcement_mode = "enforce";
  test::RecordingSession recorder;
  // Without a state there are no entries to look the block up in, so even a listed id passes in
  // enforce mode.
  EXPECT_TRUE(check_storage_enforcement(system_config, nullptr, recorder.request(), "write",
                                        kBlockedId, system::EnforcementOperation::write, "", ""));
  EXPECT_TRUE(recorder.texts().empty());
}

TEST(StorageEnforcementGateState, BatchIdGoesIntoTheRefusal) {
  SystemConfig system_config;
  system_config.enforcement_mode = "enforce";
  test::RecordingSession recorder;
  EXPECT_FALSE(check_storage_enforcement(system_config, test::enforcement_state_with_entries(),
                                         recorder.request(), "write_batch", kBlockedId,
                                         system::EnforcementOperation::write, "", "batch-7"));
  const json reply = recorder.replies().at(0);
  EXPECT_EQ(reply["batch_id"], "batch-7");
  // The reverse of the table test: here the request id is the empty one and is left out, while the
  // batch id is sent.
  EXPECT_FALSE(reply.contains("request_id"));
  EXPECT_EQ(reply["protocol"], "v3");
}

}  // namespace
}  // namespace qel::business
