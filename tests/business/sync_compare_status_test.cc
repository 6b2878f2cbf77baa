// How comparisons name their outcome and which folders a repair plan lists,
// including summaries the store could not make.

#include "business/sync_compare_status.h"

#include <gtest/gtest.h>

namespace qel::business {
namespace {

using nlohmann::json;

// The hashes "D" and "S" stand for the local side in the root cases. SYNCING is an outcome no hash
// match or mismatch yields there, so a case that returns it shows that cluster_status was passed
// through.
const json kSnapshot = json::parse(R"({"status":"ok","cluster_status":"SYNCING",
    "root_data_hash":"D","root_state_hash":"S"})");

// Without a peer data hash the answer is the snapshot's own cluster_status, or UNKNOWN when that
// key is missing. With one, the data hash decides first and the state hash only tells whether
// equal data has a different history: "other" with "S" is DIVERGED although the state hashes
// match.
TEST(RootCompareStatus, PeerHashesAgainstTheSnapshot) {
  const struct {
    json snapshot;
    const char* data;
    const char* state;
    const char* outcome;
  } cases[] = {
      {kSnapshot, "", "", "SYNCING"},
      {kSnapshot, "", "other", "SYNCING"},  // the state hash alone compares nothing
      {kSnapshot, "D", "", "DATA_IDENTICAL"},
      {kSnapshot, "D", "S", "DATA_IDENTICAL"},
      {kSnapshot, "D", "other", "DATA_IDENTICAL_HISTORY_DIFFERS"},
      {kSnapshot, "other", "S", "DIVERGED"},
      {json::parse(R"({"status":"ok","root_data_hash":"D"})"), "", "", "UNKNOWN"},
      // A snapshot the store refused or failed is no answer.
      {json::parse(R"({"status":"error","error":"SERVICE_UNAVAILABLE"})"), "D", "", "UNKNOWN"},
      {json::parse(R"({"status":"error","error":"IO_ERROR"})"), "", "", "UNKNOWN"},
      {json("text"), "D", "", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(root_compare_status(c.snapshot, c.data, c.state), c.outcome)
        << c.snapshot << " " << c.data << " " << c.state;
  }
}

// A peer data hash outranks the counts, so folder(1, 0, 0) with "D" is DATA_IDENTICAL despite its
// quarantined block. Without one, the first nonzero count in the order quarantined, conflicts,
// pending names the outcome: folder(0, 2, 1) is CONFLICT. Missing counts read as zero, but an
// error status gives UNKNOWN even when a hash is supplied.
TEST(FolderCompareStatus, HashesFirstElseTheCountsInOrder) {
  const auto folder = [](int quarantined, int conflicts, int pending) {
    return json{{"status", "ok"},          {"folder_data_hash", "D"}, {"folder_state_hash", "S"},
                {"quarantined", quarantined}, {"conflicts", conflicts}, {"pending", pending}};
  };
  const struct {
    json summary;
    const char* data;
    const char* state;
    const char* outcome;
  } cases[] = {
      {folder(1, 1, 1), "", "", "QUARANTINED"},
      {folder(0, 2, 1), "", "", "CONFLICT"},
      {folder(0, 0, 3), "", "", "SYNCING"},
      {folder(0, 0, 0), "", "", "DATA_IDENTICAL"},
      {folder(1, 0, 0), "D", "", "DATA_IDENTICAL"},
      {folder(0, 0, 0), "D", "x", "DATA_IDENTICAL_HISTORY_DIFFERS"},
      {folder(0, 0, 0), "x", "", "DIVERGED"},
      {json::parse(R"({"status":"ok"})"), "", "", "DATA_IDENTICAL"},
      {json::parse(R"({"status":"error","error":"INVALID_PREFIX","prefix":"zz"})"), "", "",
       "UNKNOWN"},
      {json::parse(R"({"status":"error","error":"SERVICE_UNAVAILABLE"})"), "D", "", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folder_compare_status(c.summary, c.data, c.state), c.outcome) << c.summary;
  }
}

// Only the status text decides here; an empty status counts as identical, just like "ok".
TEST(BlockCompareStatus, FromTheSyncStatus) {
  const std::pair<const char*, const char*> cases[] = {{"quarantined", "QUARANTINED"},
                                                       {"conflict", "CONFLICT"},
                                                       {"dirty", "SYNCING"},
                                                       {"ok", "DATA_IDENTICAL"},
                                                       {"", "DATA_IDENTICAL"}};
  for (const auto& [status, outcome] : cases) EXPECT_EQ(block_compare_status(status), outcome);
}

// The code matters only when ok is false, which is why the first row pairs success with
// INTERNAL_ERROR. Failures other than a mismatch say nothing about the body, so they must stay
// UNKNOWN rather than report damage.
TEST(ScrubCompareStatus, OnlyAMismatchIsQuarantine) {
  using protocol::ErrorCode;
  const struct {
    bool ok;
    ErrorCode code;
    const char* outcome;
  } cases[] = {
      {true, ErrorCode::INTERNAL_ERROR, "DATA_IDENTICAL"},
      {false, ErrorCode::MANIFEST_BODY_MISMATCH, "QUARANTINED"},
      {false, ErrorCode::SERVICE_UNAVAILABLE, "UNKNOWN"},
      {false, ErrorCode::BLOCK_NOT_FOUND, "UNKNOWN"},
      {false, ErrorCode::IO_ERROR, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    storage::ScrubResult scrub;
    scrub.ok = c.ok;
    scrub.code = c.code;
    EXPECT_EQ(scrub_compare_status(scrub), c.outcome) << protocol::error_code_name(c.code);
  }
}

// Quarantine outranks conflicts, which outrank pending commits: "2b" has one conflict and three
// quarantined, so its action is the scrub. Folder "00" has no work and is dropped, the text
// element is skipped, and the last element, with a negative count and no prefix, adds no entry.
TEST(RepairPlanEntries, OneEntryPerFolderWithWorkInSnapshotOrder) {
  const json snapshot = json::parse(R"({"folders":[
      {"prefix":"00","conflicts":0,"quarantined":0,"pending":0},
      {"prefix":"1a","pending":2},
      "not a folder",
      {"prefix":"2b","conflicts":1,"quarantined":3},
      {"prefix":"3c","conflicts":4,"pending":1},
      {"conflicts":-1}]})");
  // Counts missing from the snapshot must appear as 0 in the plan, as pending does for "2b".
  // Comparing whole arrays also pins the order of entries and rules out extra keys.
  EXPECT_EQ(repair_plan_entries(snapshot), json::parse(R"([
      {"prefix":"1a","action":"push_pending_commits","conflicts":0,"quarantined":0,"pending":2},
      {"prefix":"2b","action":"require_manual_scrub_or_repull","conflicts":1,"quarantined":3,"pending":0},
      {"prefix":"3c","action":"require_conflict_resolution","conflicts":4,"quarantined":0,"pending":1}])"));
  // An absent or mistyped folder list must yield an empty array, which does not compare equal to
  // null.
  for (const json& empty : {json::object(), json::parse(R"({"folders":"x"})"),
                            json::parse(R"({"status":"error","error":"SERVICE_UNAVAILABLE"})")}) {
    EXPECT_EQ(repair_plan_entries(empty), json::array()) << empty;
  }
}

}  // namespace
}  // namespace qel::business
