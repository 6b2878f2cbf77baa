#pragma once

// Two real nodes on loopback for the peer sync tests: each trusts the peer
// address 127.0.0.2, from which the tests connect as the peer (Linux routes
// all of 127/8 to loopback), and a block is replicated by hand from node A
// to node B as a replication service would do it.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/support/node_process.h"

namespace qel::test::peer_sync {

using nlohmann::json;

// Linux routes all of 127/8 to loopback: the peer connects from here.
inline constexpr const char* kPeerAddress = "127.0.0.2";
inline constexpr const char* kBlock = "a1b2c3d4e5f60718";
inline const std::string kSignature = "bWwtZHNhLTY1LXNpZw-_";

inline json request(const std::string& action, json fields = json::object()) {
  fields["action"] = action;
  fields["protocol"] = "v3";
  return fields;
}

inline json write_request(const std::string& block_id, const std::string& body) {
  return request("write", {{"block_id", block_id},
                           {"nonce_id", "block-nonce"},
                           {"signature", kSignature},
                           {"auth", {{"kind", "block_sig"}}},
                           {"data_b64", to_base64(body)}});
}

// Every sync action beyond the four announcements, with a plausible request.
inline std::vector<json> peer_only_requests() {
  const json commit = {{"block_id", kBlock}, {"commit_id", std::string(64, 'a')}};
  return {request("sync_head", {{"block_id", kBlock}}),
          request("sync_push_manifest", {{"commit", commit}}),
          request("sync_pull_plan", {{"block_id", kBlock}}),
          request("sync_get_chunk", {{"block_id", kBlock}}),
          request("sync_apply_commit", {{"commit", commit}, {"body_b64", "eA=="}}),
          request("sync_ack", {{"commit_id", commit["commit_id"]}}),
          request("sync_prepare_commit", {{"commit", commit}}),
          request("sync_prepare_ack", {{"commit_id", commit["commit_id"]}}),
          request("sync_commit_apply", {{"commit", commit}, {"body_b64", "eA=="}}),
          request("sync_apply_ack", {{"commit_id", commit["commit_id"]}}),
          request("sync_commit_abort", {{"commit_id", commit["commit_id"]}}),
          request("sync_cluster_snapshot"),
          request("sync_compare_root", {{"root_data_hash", std::string(64, 'b')}}),
          request("sync_compare_folder", {{"prefix", "a1"}}),
          request("sync_compare_block", {{"block_id", kBlock}, {"deep_scrub", true}}),
          request("sync_repair_plan"),
          request("sync_commit_status", {{"commit_id", commit["commit_id"]}}),
          request("sync_outbox_pull"),
          request("sync_peer_inventory")};
}

inline std::vector<json> announcements() {
  return {request("sync_hello"), request("sync_peer_hello"),
          request("sync_peer_ping", {{"nonce", "n-1"}}),
          request("sync_lease_observe", {{"block_id", kBlock}})};
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file under `dir`, concatenated.
inline std::string all_files_under(const std::string& dir) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) text += read_file(entry.path().string());
  }
  return text;
}

// A node that serves with `settings`. Ports are picked free but another test
// running alongside may take one before the node binds it; such a node is
// started again on fresh ports.
inline std::unique_ptr<NodeProcess> serving_node(const std::map<std::string, std::string>& settings,
                                          const std::vector<std::string>& env = {}) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto node = std::make_unique<NodeProcess>(QEL_BIN_DIR);
    const std::string error = node->start({.settings = settings, .env = env});
    if (!error.empty()) {
      ADD_FAILURE() << error;
      return node;
    }
    if (node->running()) return node;
    if (node->stderr_text().find("bind") == std::string::npos) {
      ADD_FAILURE() << "node stopped: " << node->stderr_text();
      return node;
    }
  }
  ADD_FAILURE() << "no free ports";
  return std::make_unique<NodeProcess>(QEL_BIN_DIR);
}

class PeerSync : public ::testing::Test {
 protected:
  // Sync on, with one peer whose sync_url host is kPeerAddress.
  static std::map<std::string, std::string> peer_settings(const std::string& node_id,
                                                          const std::string& peer_id) {
    return {{"heartbeat.node_id", "\"" + node_id + "\""},
            {"storage_sync.enabled", "true"},
            {"storage_sync.cluster_id", "\"c-1\""},
            {"storage_sync.peers",
             "[{node_id: " + peer_id + ", sync_url: \"ws://" + kPeerAddress + ":38991/sync\"}]"}};
  }

  void start_b(const std::map<std::string, std::string>& settings,
               const std::vector<std::string>& env = {}) {
    node_b_ = serving_node(settings, env);
    ASSERT_TRUE(node_b_->running());
  }

  // A client of `node` from `local_address` with `headers` in its upgrade.
  static std::unique_ptr<BlockClient> client_of(NodeProcess& node, const std::string& local_address,
                                                const WsTestClient::Headers& headers = {}) {
    auto client = std::make_unique<BlockClient>();
    const std::string error = client->connect(node.ws_port(), headers, local_address);
    EXPECT_EQ(error, "");
    return client;
  }

  std::unique_ptr<NodeProcess> node_a_;
  std::unique_ptr<NodeProcess> node_b_;
};

class Replication : public PeerSync {
 protected:
  void SetUp() override {
    node_a_ = serving_node(peer_settings("node-a", "node-b"));
    ASSERT_TRUE(node_a_->running());
    start_b(peer_settings("node-b", "node-a"));
    writer_ = client_of(*node_a_, "127.0.0.1");
    from_a_ = client_of(*node_a_, kPeerAddress);
    to_b_ = client_of(*node_b_, kPeerAddress);
  }

  // Writes `body` on A and returns the journalled commit record.
  json write_on_a(const std::string& body) {
    const json written = writer_->call(write_request(kBlock, body));
    EXPECT_EQ(written["status"], "ok") << written;
    const std::string commit_id = written.value("commit_id", "");
    return json::parse(read_file(node_a_->data_dir() + "/sync/commits/" + commit_id + ".json"),
                       nullptr, false);
  }

  // A's bytes of the block as a peer fetches them.
  json chunk_from_a() {
    const json chunk = from_a_->call(request("sync_get_chunk", {{"block_id", kBlock}}));
    EXPECT_EQ(chunk["status"], "ok") << chunk;
    return chunk;
  }

  // Applies `commit` of A to B with A's current bytes of the block.
  json replicate(const json& commit) {
    return to_b_->call(request("sync_apply_commit",
                               {{"commit", commit}, {"body_b64", chunk_from_a()["content_b64"]}}));
  }

  std::unique_ptr<BlockClient> writer_;
  std::unique_ptr<BlockClient> from_a_;
  std::unique_ptr<BlockClient> to_b_;
};

}  // namespace qel::test::peer_sync
