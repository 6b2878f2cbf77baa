#pragma once

// Nodes of one store for the end-to-end tests of writers and standbys: the
// admin password they share, the settings of a second node on a first
// node's directories, the admin commands, and what a read reply holds.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/base64.h"
#include "tests/e2e/block_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/support/eventually.h"
#include "tests/support/node_process.h"

namespace qel::test {

inline const std::string kSharedStorePassword = "e2e-admin-secret";

inline std::map<std::string, std::string> admin_settings() {
  return {{"admin.password", "\"" + kSharedStorePassword + "\""}};
}

// Settings of a second node on the first one's data and blocks directories
// (its telemetry and relay double its own).
inline std::map<std::string, std::string> shared_store_settings(const NodeProcess& owner,
                                                                const char* role) {
  auto settings = admin_settings();
  settings["runtime.slot_role"] = std::string("\"") + role + "\"";
  settings["storage.data_dir"] = "\"" + owner.data_dir() + "\"";
  settings["storage.blocks_dir"] = "\"" + owner.blocks_dir() + "\"";
  return settings;
}

// POSTs an admin command: its JSON answer with "http_status" added.
inline nlohmann::json admin(const NodeProcess& node, const std::string& target) {
  const HttpReply reply =
      node.post(target, {{"Authorization", "Bearer " + kSharedStorePassword}});
  nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
  if (!body.is_object()) body = nlohmann::json::object();
  body["http_status"] = reply.status;
  return body;
}

// Drains `node` and waits until its writer lock is free (the last reply of
// a mutation may come a moment before the mutation's count ends).
inline bool drain_until_unlocked(const NodeProcess& node) {
  if (admin(node, "/internal/drain/start")["http_status"] != 200) return false;
  return eventually([&] {
    const nlohmann::json drain = nlohmann::json::parse(node.get("/internal/drain").body, nullptr, false);
    return drain.is_object() && drain.value("writer_locked", true) == false;
  });
}

// The bytes of a read reply.
inline std::string decoded(const nlohmann::json& reply) {
  const auto bytes = protocol::base64_decode(reply.value("data_b64", "")).bytes;
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace qel::test
