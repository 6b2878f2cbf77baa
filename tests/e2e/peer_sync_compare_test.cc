// Comparisons, repair plans and journal reads between two real nodes after
// a block was replicated by hand from A to B; a deep scrub on the active
// node and on a standby sharing its directories.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/peer_sync_fixture.h"

namespace qel::test {
namespace {

using namespace peer_sync;
using nlohmann::json;

// The body file of kBlock under a blocks directory.
std::string body_path(const std::string& blocks_dir) {
  // The path is kBlock cut into bytes: a1b2c3d4e5f60718 gives the directories a1 to 07, and the
  // last byte, 18, becomes the file name 1.8. It is spelled out by hand, so it must change
  // together with kBlock.
  return blocks_dir + "/a1/b2/c3/d4/e5/f6/07/1.8";
}

// SetUp of Replication starts a fresh pair of nodes for each test, so no test sees another's
// blocks. Both helpers speak over connections made from the peer address; only write_on_a uses the
// ordinary client.
class PeerCompare : public Replication {
 protected:
  json call_a(const std::string& action, json fields = json::object()) {
    return from_a_->call(request(action, std::move(fields)));
  }
  json call_b(const std::string& action, json fields = json::object()) {
    return to_b_->call(request(action, std::move(fields)));
  }
};

TEST_F(PeerCompare, ReplicatedBlockComparesEqualAndLaterChangesShow) {
  const json first = write_on_a("first version");
  // replicate sends whatever bytes A holds at that moment, so it has to run before A writes the
  // block again, or commit and body would not belong together.
  ASSERT_EQ(replicate(first)["status"], "ok");

  const json a_snapshot = call_a("sync_cluster_snapshot");
  ASSERT_EQ(a_snapshot["status"], "ok") << a_snapshot;
  EXPECT_EQ(a_snapshot["action"], "sync_cluster_snapshot");
  const json a_inventory = call_a("sync_peer_inventory");
  EXPECT_EQ(a_inventory["action"], "sync_peer_inventory");
  EXPECT_EQ(a_inventory["root_data_hash"], a_snapshot["root_data_hash"]);

  // A's hash travels in the request and B sets it against its own; "local" in the answer is
  // therefore B's side.
  const json root = call_b("sync_compare_root", {{"root_data_hash", a_snapshot["root_data_hash"]}});
  EXPECT_EQ(root["compare_status"], "DATA_IDENTICAL") << root;
  EXPECT_EQ(root["local"]["root_data_hash"], a_snapshot["root_data_hash"]);
  // Only the data hash was sent, so the state hash of the remote side comes back as null. The key
  // must still be present, because operator[] on a const json object requires an existing key.
  EXPECT_EQ(root["remote_root_state_hash"], nullptr);

  const json a_folder = call_a("sync_compare_folder", {{"prefix", "a1"}});
  ASSERT_EQ(a_folder["status"], "ok") << a_folder;
  // The upper-case prefix is deliberate: B must treat A1 as the same folder that A hashed as a1.
  const json folder = call_b("sync_compare_folder",
                             {{"prefix", "A1"}, {"folder_data_hash", a_folder["local"]["folder_data_hash"]}});
  EXPECT_EQ(folder["compare_status"], "DATA_IDENTICAL") << folder;
  const json bad_prefix = call_b("sync_compare_folder", {{"prefix", "zz"}});
  EXPECT_EQ(bad_prefix["status"], "error");
  EXPECT_EQ(bad_prefix["compare_status"], "UNKNOWN");

  const json a_block = call_a("sync_compare_block", {{"block_id", kBlock}});
  // This request carries no hash from A, so the status alone says nothing about the other node.
  // Comparing the two content_hash values is what ties B's copy to A's.
  const json b_block = call_b("sync_compare_block", {{"block_id", kBlock}, {"deep_scrub", false}});
  EXPECT_EQ(b_block["content_hash"], a_block["content_hash"]);
  EXPECT_EQ(b_block["compare_status"], "DATA_IDENTICAL") << b_block;

  // A changes the block; B has not seen it.
  const json second = write_on_a("second version, not yet replicated");
  // The element is copied out of a temporary answer; binding it to a reference would leave it
  // dangling after this statement.
  const json a_root = call_a("sync_cluster_snapshot")["root_data_hash"];
  EXPECT_EQ(call_b("sync_compare_root", {{"root_data_hash", a_root}})["compare_status"], "DIVERGED");
  EXPECT_NE(call_b("sync_compare_block", {{"block_id", kBlock}})["content_hash"],
            call_a("sync_compare_block", {{"block_id", kBlock}})["content_hash"]);

  // "third" is based on "second", which B lacks: B's copy is now in conflict.
  const json third = write_on_a("third version");
  EXPECT_EQ(replicate(third)["error"]["code"], "COMMIT_BASE_MISMATCH");
  EXPECT_EQ(call_b("sync_compare_block", {{"block_id", kBlock}})["compare_status"], "CONFLICT");
  EXPECT_EQ(call_b("sync_compare_folder", {{"prefix", "a1"}})["compare_status"], "CONFLICT");
  // Execution is asked for, yet the answer is a successful dry run that reports execute as
  // unsupported.
  const json plan = call_b("sync_repair_plan", {{"mode", "execute"}});
  EXPECT_EQ(plan["status"], "ok") << plan;
  EXPECT_EQ(plan["mode"], "dry_run");
  EXPECT_EQ(plan["execute_supported"], false);
  // The whole array is compared, so an extra entry or field fails the test as well. The single
  // conflict is kBlock, whose first byte gives the prefix a1.
  EXPECT_EQ(plan["plan"], json::parse(R"([{"prefix":"a1","action":"require_conflict_resolution",
      "conflicts":1,"quarantined":0,"pending":0}])"));
  // Without a remote hash in the request, the root still reports the conflict, which the plan has
  // left unresolved.
  EXPECT_EQ(call_b("sync_compare_root")["compare_status"], "CONFLICT");
}

TEST_F(PeerCompare, DeepScrubQuarantinesOnTheActiveWriterAndIsRefusedOnAStandby) {
  write_on_a("an intact body");
  // This is the baseline: the same request is repeated after the body is altered, so the different
  // outcome can only come from that change.
  const json intact = call_a("sync_compare_block", {{"block_id", kBlock}, {"deep_scrub", true}});
  EXPECT_EQ(intact["status"], "ok") << intact;
  EXPECT_EQ(intact["compare_status"], "DATA_IDENTICAL");
  EXPECT_EQ(intact["expected_content_hash"], intact["actual_content_hash"]);
  EXPECT_FALSE(intact.contains("error"));

  // A standby node over A's own directories.
  auto settings = peer_settings("node-s", "node-a");
  settings["runtime.slot_role"] = "\"standby\"";
  // Sharing both directories gives the standby the very body and manifest that A serves. The inner
  // quotes belong to the setting's value, as in peer_settings.
  settings["storage.data_dir"] = "\"" + node_a_->data_dir() + "\"";
  settings["storage.blocks_dir"] = "\"" + node_a_->blocks_dir() + "\"";
  auto standby = serving_node(settings);
  ASSERT_TRUE(standby->running());
  auto to_standby = client_of(*standby, kPeerAddress);

  // Opening for both input and output keeps the existing content, so "AN" replaces just the first
  // two bytes and the length stays 14. The temporary stream closes at the end of the statement,
  // which puts the change on disk before the next scrub.
  std::fstream(body_path(node_a_->blocks_dir()), std::ios::in | std::ios::out | std::ios::binary)
      << "AN";
  const std::string manifest_path = body_path(node_a_->blocks_dir()) + ".manifest";

  const json refused = to_standby->call(
      request("sync_compare_block", {{"block_id", kBlock}, {"deep_scrub", true}}));
  EXPECT_EQ(refused["error"]["code"], "SERVICE_UNAVAILABLE") << refused;
  EXPECT_EQ(refused["error"]["details"]["slot_role"], "standby");
  // The body is already altered here, so a scrub carried out by the standby would have had
  // something to mark. This check must precede A's own scrub, which does quarantine the block.
  EXPECT_EQ(read_file(manifest_path).find("quarantined"), std::string::npos);
  // The refusal leaves the connection open.
  EXPECT_EQ(to_standby->call(request("sync_hello"))["status"], "ok");

  const json scrubbed = call_a("sync_compare_block", {{"block_id", kBlock}, {"deep_scrub", true}});
  EXPECT_EQ(scrubbed["status"], "error") << scrubbed;
  EXPECT_EQ(scrubbed["compare_status"], "QUARANTINED");
  EXPECT_EQ(scrubbed["error"]["code"], "MANIFEST_BODY_MISMATCH");
  // A refusal like any other: it says why.
  EXPECT_EQ(scrubbed["error"]["details"],
            json({{"reason", "block body does not match its manifest: block quarantined"}}));
  EXPECT_FALSE(scrubbed["error"].value("message", "").empty());
  EXPECT_EQ(scrubbed["state"]["sync_status"], "quarantined");
  EXPECT_EQ(scrubbed["state"]["last_sync_error"], "MANIFEST_BODY_MISMATCH");
  // This pins the number of fields in the state, so adding or removing one means updating the
  // count.
  EXPECT_EQ(scrubbed["state"].size(), 17u);
  // The size is that of "an intact body", 14 bytes, which the overwrite did not change.
  EXPECT_EQ(scrubbed["state"]["size_bytes"], 14);
  EXPECT_NE(scrubbed["expected_content_hash"], scrubbed["actual_content_hash"]);
  // No deep scrub is requested this time: the quarantine has been recorded and shows in a plain
  // comparison too.
  EXPECT_EQ(call_a("sync_compare_block", {{"block_id", kBlock}})["compare_status"], "QUARANTINED");
  const json plan = call_a("sync_repair_plan");
  ASSERT_EQ(plan["plan"].size(), 1u) << plan;
  EXPECT_EQ(plan["plan"][0]["action"], "require_manual_scrub_or_repull");

  // No body is no quarantine.
  const json missing =
      call_a("sync_compare_block", {{"block_id", "0000000000000001"}, {"deep_scrub", true}});
  EXPECT_EQ(missing["compare_status"], "UNKNOWN") << missing;
  EXPECT_EQ(missing["error"]["code"], "BLOCK_NOT_FOUND");
  EXPECT_EQ(missing["error"]["details"]["reason"], "block not found");
}

TEST_F(PeerCompare, CommitStatusAndOutboxPullReportAWrite) {
  const json commit = write_on_a("journalled");
  // If the commit record could not be parsed, write_on_a returns a discarded json value, and this
  // lookup throws and ends the test.
  const std::string commit_id = commit["commit_id"];
  json status = call_a("sync_commit_status", {{"commit_id", commit_id}});
  EXPECT_EQ(status["commit_status"], "applied_local") << status;
  EXPECT_EQ(status["outbox_status"], "pending");
  EXPECT_EQ(status["quorum"], nullptr);
  EXPECT_EQ(status["node_id"], "node-a");

  const std::string acks = node_a_->data_dir() + "/sync/quorum_acks";
  std::filesystem::create_directories(acks);
  // The acknowledgement file is written by hand under the commit's id. The quorum was null before
  // it existed, and the running node picks it up on the next request and returns its content.
  std::ofstream(acks + "/" + commit_id + ".json") << R"({"applied_acks":2})";
  status = call_a("sync_commit_status", {{"commit_id", commit_id}});
  EXPECT_EQ(status["quorum"], json({{"applied_acks", 2}}));

  // Commit ids serve as file names in the data directory, so one with path separators must be
  // refused. The second value has 64 characters but capital digits, which shows that length alone
  // is not enough.
  for (const json& bad : {json("../../../etc/passwd"), json(std::string(64, 'F'))}) {
    const json refused = call_a("sync_commit_status", {{"commit_id", bad}});
    EXPECT_EQ(refused["error"]["details"]["reason"], "invalid commit_id") << refused;
  }
  EXPECT_EQ(call_a("sync_commit_status")["error"]["details"]["reason"], "missing commit_id");

  // This pull comes before the filler files are added, so the only record is the write above and
  // items[0] is certain to be it.
  const json pulled = call_a("sync_outbox_pull");
  EXPECT_EQ(pulled["returned"], 1) << pulled;
  EXPECT_EQ(pulled["items"][0]["commit_id"], commit_id);
  EXPECT_EQ(pulled["items"][0]["outbox_status"], "pending");

  // However much is asked, one page holds at most 1000 records.
  const std::string outbox = node_a_->data_dir() + "/sync/outbox";
  // With the real record this makes 1011 files, more than one page holds, so the 1000 returned
  // below is the cap and not the supply.
  for (int i = 0; i < 1010; ++i) {
    std::ofstream(outbox + "/filler-" + std::to_string(i) + ".json") << R"({"filler":true})";
  }
  EXPECT_EQ(call_a("sync_outbox_pull", {{"limit", 5000}})["returned"], 1000);
  EXPECT_EQ(call_a("sync_outbox_pull", {{"limit", 3}})["returned"], 3);

  // B applies commits but writes no outbox: nothing waits there.
  const json empty = call_b("sync_outbox_pull");
  EXPECT_EQ(empty["returned"], 0) << empty;
  // An outbox that exists but cannot be listed is an error, not an empty page.
  const std::string b_outbox = node_b_->data_dir() + "/sync/outbox";
  std::filesystem::create_directories(node_b_->data_dir() + "/sync");
  // The link points to itself: the name exists, but resolving it fails with a loop error. Only the
  // parent directory is created beforehand, because create_symlink throws if the name is already
  // taken.
  std::filesystem::create_symlink(b_outbox, b_outbox);
  EXPECT_EQ(call_b("sync_outbox_pull")["error"]["code"], "IO_ERROR");
}

}  // namespace
}  // namespace qel::test
