#pragma once

// A client of the real node for write batches: JSON requests, "QELW" chunk
// frames built byte by byte, and reads of what the node stored.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/support/eventually.h"
#include "tests/support/frame_builder.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {

inline const std::string kBatchSignature = "bWwtZHNhLTY1LXNpZw-_";

inline nlohmann::json binary_entry(const std::string& item_id, const std::string& block_id,
                                   std::uint64_t bytes) {
  return {{"request_id", item_id},        {"block_id", block_id},
          {"nonce_id", "nonce-" + item_id}, {"signature", kBatchSignature},
          {"auth", {{"kind", "block_sig"}}}, {"bytes", bytes}};
}

inline nlohmann::json json_entry(const std::string& item_id, const std::string& block_id,
                                 const std::string& body) {
  return {{"request_id", item_id},          {"block_id", block_id},
          {"nonce_id", "nonce-" + item_id},   {"signature", kBatchSignature},
          {"auth_kind", "block_sig"},         {"data_b64", to_base64(body)}};
}

inline nlohmann::json write_batch(const std::string& batch_id, const std::string& transfer,
                                  nlohmann::json entries) {
  return {{"action", "write_batch"},
          {"protocol", "v3"},
          {"batch_id", batch_id},
          {"transfer", transfer},
          {"requests", std::move(entries)}};
}

inline nlohmann::json finish_batch(const std::string& batch_id) {
  return {{"action", "write_batch_finish"}, {"protocol", "v3"}, {"batch_id", batch_id}};
}

// The entry of `item_id` in a "write_batch_complete" reply, or null.
inline nlohmann::json result_for(const nlohmann::json& reply, const std::string& item_id) {
  for (const auto& entry : reply.value("results", nlohmann::json::array())) {
    if (entry.value("item_id", "") == item_id) return entry;
  }
  return nullptr;
}

class BatchClient {
 public:
  std::string connect(std::uint16_t port) {
    const auto ec = ws_.connect(port);
    return ec ? ec.message() : std::string();
  }

  void send(const nlohmann::json& request) { ws_.send_text(request.dump()); }
  void close() { ws_.close(); }

  // The next text message, parsed; null when the read failed.
  nlohmann::json next() {
    const WsMessage message = ws_.read();
    if (!message.ok || message.binary) return nullptr;
    return nlohmann::json::parse(message.data, nullptr, false);
  }

  nlohmann::json call(const nlohmann::json& request) {
    send(request);
    return next();
  }

  // One "QELW" frame; the node answers it only when it refuses it.
  // Any binary message, well-formed or not.
  void send_frame(const std::string& frame) { ws_.send_binary(frame); }

  void chunk(const std::string& batch_id, const std::string& item_id, std::uint64_t offset,
             const std::string& bytes) {
    ws_.send_binary(
        FrameBuilder{}.text("QELW").field(batch_id).field(item_id).be(offset, 8)
            .be(bytes.size(), 4).text(bytes).str());
  }

  // Sends `body` as frames of at most `size` bytes.
  void send_body(const std::string& batch_id, const std::string& item_id,
                 const std::string& body, std::size_t size = 262144) {
    for (std::size_t offset = 0; offset < body.size(); offset += size) {
      chunk(batch_id, item_id, offset, body.substr(offset, size));
    }
  }

  // What a client holds for the block, through an unsigned read: the bytes,
  // or the error code with a "!" in front.
  std::string read_block(const std::string& block_id) {
    const nlohmann::json reply = call({{"action", "read"},
                                       {"protocol", "v3"},
                                       {"block_id", block_id},
                                       {"nonce_id", "read-nonce"}});
    if (!reply.is_object()) return "!no reply";
    if (reply.value("status", "") != "ok") return "!" + reply["error"].value("code", "?");
    const auto bytes = protocol::base64_decode(reply.value("data_b64", "")).bytes;
    return std::string(bytes.begin(), bytes.end());
  }

  // Sends a ping and returns the messages that came before its pong.
  std::vector<nlohmann::json> replies_until_pong() {
    send({{"action", "ping"}});
    std::vector<nlohmann::json> before;
    for (int i = 0; i < 16; ++i) {
      nlohmann::json reply = next();
      if (!reply.is_object()) break;
      if (reply.value("action", "") == "pong") return before;
      before.push_back(std::move(reply));
    }
    before.push_back("no pong");
    return before;
  }

 private:
  WsTestClient ws_{std::chrono::seconds(30)};
};

// Batch directories under the node's staging root.
inline std::size_t staging_batches(const std::string& data_dir) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(
           data_dir + "/sync/staging/write_batch", ec)) {
    (void)entry;
    ++count;
  }
  return count;
}

// Item files staged under the node's staging root.
inline std::vector<std::filesystem::path> staged_files(const std::string& data_dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           data_dir + "/sync/staging/write_batch", ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

}  // namespace qel::test
