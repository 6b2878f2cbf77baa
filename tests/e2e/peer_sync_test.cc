// Peer sync through two real nodes: who is trusted as a peer, and a block
// replicated by hand from node A to node B with the commit and chunk actions,
// as a replication service would do it.

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/peer_sync_fixture.h"

namespace qel::test {
namespace {

using namespace peer_sync;
using nlohmann::json;

TEST_F(PeerSync, ConfiguredPeerAddressIsTrustedAndOtherClientsOnlyGetAnnouncements) {
  start_b(peer_settings("node-b", "node-a"));
  EXPECT_TRUE(node_b_->wait_for_stdout("peer trust: connection address of 1 configured peers"))
      << node_b_->stdout_text();

  auto stranger = client_of(*node_b_, "127.0.0.1");
  for (const json& message : peer_only_requests()) {
    const json reply = stranger->call(message);
    EXPECT_EQ(reply["error"]["code"], "PEER_NOT_TRUSTED") << message << reply;
    EXPECT_EQ(reply["error"]["details"], json({{"reason", "untrusted_address"}})) << reply;
    EXPECT_EQ(reply["action"], message["action"]);
  }
  // Refusals leave the connection open; the announcements answer anyone.
  for (const json& message : announcements()) {
    const json reply = stranger->call(message);
    EXPECT_EQ(reply["status"], "ok") << reply;
    EXPECT_EQ(reply["node_id"], "node-b");
  }
  // A forwarding header does not make a stranger a peer.
  auto forwarded = client_of(*node_b_, "127.0.0.1", {{"X-Forwarded-For", kPeerAddress},
                                                    {"X-Real-IP", kPeerAddress}});
  EXPECT_EQ(forwarded->call(request("sync_head", {{"block_id", kBlock}}))["error"]["code"],
            "PEER_NOT_TRUSTED");

  auto peer = client_of(*node_b_, kPeerAddress);
  const json head = peer->call(request("sync_head", {{"block_id", kBlock}}));
  EXPECT_EQ(head["status"], "ok") << head;
  EXPECT_EQ(head["exists"], false);
  const json prepared = peer->call(peer_only_requests()[6]);
  EXPECT_EQ(prepared["status"], "prepared") << prepared;
  EXPECT_EQ(prepared["node_id"], "node-b");
}

TEST_F(PeerSync, WithATokenOnlyTheRightBearerIsTrusted) {
  auto settings = peer_settings("node-b", "node-a");
  settings["storage_sync.peers"] =
      "[{node_id: node-a, sync_url: \"ws://127.0.0.2:1\", auth_token: \"peer-a-secret\"}]";
  start_b(settings, {"VELMO_STORAGE_PEER_AUTH_TOKEN=cluster-secret"});
  EXPECT_TRUE(node_b_->wait_for_stdout("peer trust: bearer token (cluster token, 1 peer tokens)"))
      << node_b_->stdout_text();
  const json head = request("sync_head", {{"block_id", kBlock}});

  const struct {
    const char* local_address;
    WsTestClient::Headers headers;
    const char* refusal;  // nullptr: trusted
  } cases[] = {
      {"127.0.0.1", {{"Authorization", "Bearer peer-a-secret"}}, nullptr},
      {"127.0.0.1", {{"Authorization", "Bearer cluster-secret"}}, nullptr},
      // Once tokens are in force the peer's address alone is not enough.
      {kPeerAddress, {}, "missing_token"},
      {kPeerAddress, {{"Authorization", "Bearer peer-a-secreT"}}, "invalid_token"},
      {"127.0.0.1", {{"Authorization", "Basic cGVlci1hLXNlY3JldA=="}}, "missing_token"},
  };
  for (const auto& c : cases) {
    auto client = client_of(*node_b_, c.local_address, c.headers);
    const json reply = client->call(head);
    if (c.refusal == nullptr) {
      EXPECT_EQ(reply["status"], "ok") << reply;
    } else {
      EXPECT_EQ(reply["error"]["details"], json({{"reason", c.refusal}})) << reply;
    }
  }
  // The secrets appear in no output and no telemetry file.
  const std::string written = node_b_->stdout_text() + node_b_->stderr_text() +
                              all_files_under(node_b_->telemetry_dir()) +
                              all_files_under(node_b_->data_dir());
  EXPECT_EQ(written.find("peer-a-secret"), std::string::npos);
  EXPECT_EQ(written.find("cluster-secret"), std::string::npos);
}

TEST_F(PeerSync, DisabledSyncRefusesEvenAConfiguredPeer) {
  auto settings = peer_settings("node-b", "node-a");
  settings["storage_sync.enabled"] = "false";
  start_b(settings);
  EXPECT_TRUE(node_b_->wait_for_stdout("peer trust: sync disabled")) << node_b_->stdout_text();
  auto peer = client_of(*node_b_, kPeerAddress);
  for (const json& message : peer_only_requests()) {
    const json reply = peer->call(message);
    EXPECT_EQ(reply["error"]["details"], json({{"reason", "storage_sync_disabled"}})) << reply;
  }
  EXPECT_EQ(peer->call(request("sync_hello"))["features"].size(), 21u);
}

TEST_F(Replication, CommitsAppliedByHandGiveBTheSameBytesAndHashes) {
  const json first = write_on_a("first version of the block");
  ASSERT_TRUE(first.is_object());
  json chunk = chunk_from_a();

  // The handshake, then the commit with its payload.
  const json prepared =
      to_b_->call(request("sync_prepare_commit", {{"commit", first}}));
  EXPECT_EQ(prepared["status"], "prepared") << prepared;
  EXPECT_EQ(prepared["commit_id"], first["commit_id"]);
  const json applied = to_b_->call(
      request("sync_commit_apply", {{"commit", first}, {"body_b64", chunk["content_b64"]}}));
  ASSERT_EQ(applied["status"], "ok") << applied;
  EXPECT_EQ(applied["action"], "sync_commit_apply");
  EXPECT_EQ(applied["commit"]["commit_id"], first["commit_id"]);
  EXPECT_EQ(applied["content_hash"], chunk["content_hash"]);
  const json acked = to_b_->call(request("sync_apply_ack", {{"commit_id", first["commit_id"]}}));
  EXPECT_EQ(acked["ack_status"], "applied");

  // The same commit again changes nothing.
  const json again = to_b_->call(
      request("sync_apply_commit", {{"commit", first}, {"body_b64", chunk["content_b64"]}}));
  EXPECT_EQ(again["status"], "duplicate") << again;
  EXPECT_EQ(again["commit"]["duplicate"], true);

  // A second write is based on the first; B takes it the other way.
  const json second = write_on_a("second, longer version of the block");
  chunk = chunk_from_a();
  const json pushed = to_b_->call(
      request("sync_push_manifest", {{"commit", second}, {"body_b64", chunk["content_b64"]}}));
  ASSERT_EQ(pushed["status"], "ok") << pushed;
  EXPECT_EQ(pushed["action"], "sync_apply_commit");

  const json b_chunk = to_b_->call(request("sync_get_chunk", {{"block_id", kBlock}}));
  EXPECT_EQ(b_chunk["content_b64"], chunk["content_b64"]);
  EXPECT_EQ(b_chunk["content_hash"], chunk["content_hash"]);
  EXPECT_EQ(b_chunk["head_hash"], chunk["head_hash"]);
  const json a_head = from_a_->call(request("sync_head", {{"block_id", kBlock}}));
  const json b_head = to_b_->call(request("sync_head", {{"block_id", kBlock}}));
  EXPECT_EQ(b_head["content_hash"], a_head["content_hash"]);
  EXPECT_EQ(b_head["size"], a_head["size"]);
  EXPECT_EQ(b_head["last_commit_id"], second["commit_id"]);
  EXPECT_EQ(b_head["sync_status"], "ok");

  // Level copies need nothing more.
  const json plan = to_b_->call(request(
      "sync_pull_plan",
      {{"block_id", kBlock}, {"have_head_hash", a_head["head_hash"]}, {"have_size", a_head["size"]}}));
  EXPECT_EQ(plan["plan"], json({{"mode", "none"}, {"chunks", json::array()}})) << plan;
}

TEST_F(Replication, CommitOnAWrongBaseMarksTheBlockConflict) {
  const json first = write_on_a("one");
  const std::string first_b64 = chunk_from_a()["content_b64"];
  write_on_a("two");
  const json third = write_on_a("three");
  const std::string third_b64 = chunk_from_a()["content_b64"];

  ASSERT_EQ(to_b_->call(request("sync_apply_commit",
                                {{"commit", first}, {"body_b64", first_b64}}))["status"],
            "ok");
  const json b_before = to_b_->call(request("sync_head", {{"block_id", kBlock}}));
  // B misses "two": "three" is based on a head B does not have.
  const json refused = to_b_->call(
      request("sync_apply_commit", {{"commit", third}, {"body_b64", third_b64}}));
  EXPECT_EQ(refused["error"]["code"], "COMMIT_BASE_MISMATCH") << refused;
  EXPECT_EQ(refused["block_id"], kBlock);
  EXPECT_EQ(refused["error"]["details"],
            json({{"reason", "commit base mismatch"},
                  {"current_head_hash", b_before["head_hash"]},
                  {"current_size", 3},
                  {"current_generation", b_before["generation"]}}));

  const json b_head = to_b_->call(request("sync_head", {{"block_id", kBlock}}));
  EXPECT_EQ(b_head["sync_status"], "conflict");
  EXPECT_EQ(b_head["exists"], true);
  EXPECT_EQ(to_b_->call(request("sync_get_chunk", {{"block_id", kBlock}}))["error"]["code"],
            "BLOCK_DIVERGED");
  EXPECT_EQ(to_b_->call(request("sync_pull_plan", {{"block_id", kBlock}}))["error"]["code"],
            "BLOCK_DIVERGED");
}

TEST_F(Replication, PullPlanGivesATailOnlyToACopyThatIsAPrefix) {
  write_on_a("hello world");
  const auto sha3 = [&](const std::string& text) {
    return openssl_sha3(node_a_->path("scratch"), "", text);
  };
  const auto plan = [&](json fields) {
    fields["block_id"] = kBlock;
    return from_a_->call(request("sync_pull_plan", fields));
  };
  const json tail = {{"mode", "tail"},
                     {"chunks", {{{"offset", 5}, {"size", 6}, {"hash", sha3(" world")}}}}};
  EXPECT_EQ(plan({{"have_size", 5}, {"have_head_hash", sha3("hello")}})["plan"], tail);
  EXPECT_EQ(plan({{"have_size", 5}})["plan"], tail);
  EXPECT_EQ(plan({{"have_size", 11}, {"have_head_hash", sha3("HELLO WORLD")}})["plan"],
            json({{"mode", "none"}, {"chunks", json::array()}}));

  // A copy that differs inside its first bytes is no prefix to build on.
  const json diverged = plan({{"have_size", 5}, {"have_head_hash", sha3("HELLO")}});
  EXPECT_EQ(diverged["error"]["code"], "CONFLICT") << diverged;
  EXPECT_EQ(diverged["error"]["details"]["have_head_hash"], sha3("HELLO"));
  EXPECT_EQ(diverged["error"]["details"]["local_prefix_hash"], sha3("hello"));

  // The chunk a plan names is served under its hash.
  const json chunk = from_a_->call(request(
      "sync_get_chunk", {{"block_id", kBlock}, {"offset", 5}, {"size", 6}, {"hash", sha3(" world")}}));
  EXPECT_EQ(chunk["content_b64"], to_base64(" world")) << chunk;
  EXPECT_EQ(chunk["block_size"], 11);
}

TEST_F(Replication, CommitIdsOutsideTheirFormAreRefusedBeforeTheStore) {
  const json commit = write_on_a("payload");
  const std::string body_b64 = chunk_from_a()["content_b64"];
  for (const std::string& bad_id :
       {std::string("../../../etc/passwd"), std::string(64, 'A'), std::string(63, 'a'), std::string()}) {
    json forged = commit;
    forged["commit_id"] = bad_id;
    for (const char* action : {"sync_apply_commit", "sync_commit_apply"}) {
      const json reply =
          to_b_->call(request(action, {{"commit", forged}, {"body_b64", body_b64}}));
      EXPECT_EQ(reply["error"]["code"], "INVALID_INPUT") << bad_id << reply;
      EXPECT_EQ(reply["error"]["details"]["reason"], "invalid commit_id");
    }
    const json prepare = to_b_->call(request("sync_prepare_commit", {{"commit", forged}}));
    EXPECT_EQ(prepare["error"]["details"]["reason"], "invalid block_id or commit_id") << prepare;
  }
  // An id of the right form is still checked against the commit it names.
  const struct {
    const char* key;
    json value;
    const char* reason;
  } changed[] = {
      {"origin_node_id", "node-c", "commit_id does not match the commit"},
      {"generation", std::numeric_limits<std::uint64_t>::max(), "commit_id does not match the commit"},
  };
  for (const auto& c : changed) {
    json forged = commit;
    forged[c.key] = c.value;
    const json reply =
        to_b_->call(request("sync_apply_commit", {{"commit", forged}, {"body_b64", body_b64}}));
    EXPECT_EQ(reply["error"]["code"], "INVALID_INPUT") << reply;
    EXPECT_EQ(reply["error"]["details"]["reason"], c.reason) << reply;
  }
  EXPECT_EQ(to_b_->call(request("sync_head", {{"block_id", kBlock}}))["exists"], false);
  // Nothing of the forgeries was kept: the genuine commit applies.
  const json applied =
      to_b_->call(request("sync_apply_commit", {{"commit", commit}, {"body_b64", body_b64}}));
  EXPECT_EQ(applied["status"], "ok") << applied;
}

TEST_F(PeerSync, StoreRefusalIsServiceUnavailableNotAMissingBlock) {
  auto settings = peer_settings("node-b", "node-a");
  settings["threads.file_pool_queue_max"] = "0";
  settings["threads.background_queue_max"] = "0";
  start_b(settings);
  auto peer = client_of(*node_b_, kPeerAddress);
  for (const char* action : {"sync_head", "sync_pull_plan", "sync_compare_block"}) {
    const json reply = peer->call(request(action, {{"block_id", kBlock}}));
    EXPECT_EQ(reply["error"]["code"], "SERVICE_UNAVAILABLE") << reply;
    EXPECT_EQ(reply["block_id"], kBlock);
  }
  // Summaries the store could not make are no answers either.
  const json root = peer->call(request("sync_compare_root", {{"root_data_hash", std::string(64, 'b')}}));
  EXPECT_EQ(root["compare_status"], "UNKNOWN") << root;
  EXPECT_EQ(root["status"], "error");
  EXPECT_EQ(peer->call(request("sync_repair_plan"))["error"]["code"], "SERVICE_UNAVAILABLE");
  const json scrub =
      peer->call(request("sync_compare_block", {{"block_id", kBlock}, {"deep_scrub", true}}));
  EXPECT_EQ(scrub["compare_status"], "UNKNOWN") << scrub;
  EXPECT_EQ(scrub["error"]["code"], "SERVICE_UNAVAILABLE");
}

}  // namespace
}  // namespace qel::test
