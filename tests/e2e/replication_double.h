#pragma once

// What the end-to-end tests play or read of the node's surroundings: the
// relay double's recorded bodies, and the replication component that
// acknowledges journalled commits.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/node_process.h"

namespace qel::test {

// The JSON bodies the relay double received for `path`, oldest first.
inline std::vector<nlohmann::json> relay_bodies(NodeProcess& node, const std::string& path) {
  std::vector<nlohmann::json> bodies;
  const nlohmann::json requests = node.relay().requests();
  if (!requests.is_array()) return bodies;
  for (const auto& request : requests) {
    if (request.value("target", "") == path) bodies.push_back(request["json"]);
  }
  return bodies;
}

// While alive, writes `acks` as the quorum acknowledgement file of every
// commit the node journals (by atomic rename, as the replication component
// does), every 10 ms.
class QuorumAcknowledger {
 public:
  QuorumAcknowledger(const std::string& data_dir, std::string acks)
      : thread_([this, data_dir, acks = std::move(acks)] {
          const std::filesystem::path commits = data_dir + "/sync/commits";
          const std::filesystem::path acks_dir = data_dir + "/sync/quorum_acks";
          while (!done_) {
            std::error_code ec;
            std::filesystem::create_directories(acks_dir, ec);
            for (const auto& entry : std::filesystem::directory_iterator(commits, ec)) {
              if (entry.path().extension() != ".json") continue;
              const std::string id = entry.path().stem().string();
              std::ofstream(acks_dir / (id + ".tmp")) << acks;
              std::filesystem::rename(acks_dir / (id + ".tmp"), acks_dir / (id + ".json"), ec);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~QuorumAcknowledger() {
    done_ = true;
    thread_.join();
  }
  QuorumAcknowledger(const QuorumAcknowledger&) = delete;
  QuorumAcknowledger& operator=(const QuorumAcknowledger&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace qel::test
