#pragma once

// Rounds of pipelined requests of every kind on one connection to the real
// node (pings, reads, single writes, write batches, appends with their
// "QELA" frames), sent at once and read until every request has its final
// reply or the node closes the connection. Tells which requests were
// answered, which refused and how, and which changes must be stored.

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/append_client.h"
#include "tests/e2e/batch_client.h"
#include "tests/e2e/block_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {

// A block every round reads; write it before the first round.
inline const std::string kRoundsReadBlock = "5e00000000000001";

struct RoundRequest {
  enum class Kind { ping, read, write, batch, append };
  Kind kind = Kind::ping;
  std::string key;                  // block id (write, append) or batch id
  std::vector<std::string> blocks;  // the blocks it changes
  std::string body;                 // each changed block's body when stored
  bool answered = false;            // its final reply came
  bool ok = false;                  // ...and was not a refusal
  std::string refusal;              // the code it was refused with
};

// One round's requests, `count` of them (6 to 50), drawn by `random`; the
// ids carry `round` so that no two rounds share a block.
inline std::vector<RoundRequest> draw_round(std::mt19937& random, int round, int count) {
  using Kind = RoundRequest::Kind;
  std::vector<RoundRequest> requests(count);
  for (int i = 0; i < count; ++i) {
    RoundRequest& r = requests[i];
    r.kind = static_cast<Kind>(std::uniform_int_distribution<int>(0, 4)(random));
    char block[17];
    std::snprintf(block, sizeof(block), "%02x%04x%010x", static_cast<int>(r.kind) + 0xd0,
                  round & 0xffff, i);
    r.body = "round " + std::to_string(round) + " request " + std::to_string(i);
    switch (r.kind) {
      case Kind::ping:
        break;
      case Kind::read:
        r.key = kRoundsReadBlock;
        break;
      case Kind::write:
      case Kind::append:
        r.key = block;
        r.blocks = {block};
        break;
      case Kind::batch:
        r.key = "batch-" + std::string(block);
        r.blocks = {block, std::string(block).replace(2, 1, "f")};
        break;
    }
    if (r.kind == Kind::append) r.body = "hello";
  }
  return requests;
}

// Sends every request of `requests`, in order, without reading.
inline void send_round(WsTestClient& client, const std::vector<RoundRequest>& requests) {
  using Kind = RoundRequest::Kind;
  for (const RoundRequest& r : requests) {
    switch (r.kind) {
      case Kind::ping:
        client.send_text(R"({"action":"ping"})");
        break;
      case Kind::read:
        client.send_text(block_read_request(r.key).dump());
        break;
      case Kind::write:
        client.send_text(block_write_request(r.key, r.body).dump());
        break;
      case Kind::batch: {
        nlohmann::json entries = nlohmann::json::array();
        for (std::size_t b = 0; b < r.blocks.size(); ++b) {
          entries.push_back(json_entry("item" + std::to_string(b), r.blocks[b], r.body));
        }
        client.send_text(write_batch(r.key, "json_b64", std::move(entries)).dump());
        break;
      }
      case Kind::append: {
        client.send_text(nlohmann::json{{"action", "append_entries"}, {"protocol", "v3"},
                                        {"block_id", r.key}, {"batch_id", "a-" + r.key},
                                        {"nonce_id", "wallet-nonce"}, {"bytes", r.body.size()}}
                             .dump());
        std::string frame = "QELA";
        frame += static_cast<char>(r.key.size());
        frame += r.key;
        frame += std::string(8, '\0');
        for (int s = 3; s >= 0; --s) frame += static_cast<char>((r.body.size() >> (8 * s)) & 0xff);
        client.send_binary(frame + r.body);
        client.send_text(nlohmann::json{{"action", "append_finish"}, {"protocol", "v3"},
                                        {"block_id", r.key}, {"batch_id", "a-" + r.key}}
                             .dump());
        break;
      }
    }
  }
}

struct RoundEnd {
  std::uint16_t close_code = 0;  // 0: still open once every request was answered
  std::string close_reason;
  std::vector<std::string> stray;  // replies matching no request
};

// Reads replies into `requests` until each has its final one or the
// connection ends.
inline RoundEnd read_round(WsTestClient& client, std::vector<RoundRequest>& requests) {
  using Kind = RoundRequest::Kind;
  RoundEnd end;
  const auto first_open = [&](Kind kind, const std::string& key) -> RoundRequest* {
    for (RoundRequest& r : requests) {
      if (!r.answered && r.kind == kind && (key.empty() || r.key == key)) return &r;
    }
    return nullptr;
  };
  const auto all_answered = [&] {
    for (const RoundRequest& r : requests) {
      if (!r.answered) return false;
    }
    return true;
  };
  while (!all_answered()) {
    const WsMessage message = client.read();
    if (!message.ok) {
      end.close_code = message.close_code;
      end.close_reason = message.close_reason;
      if (end.close_code == 0) end.close_reason = message.error.message();
      return end;
    }
    const nlohmann::json reply = nlohmann::json::parse(message.data, nullptr, false);
    const std::string action = reply.value("action", "");
    const bool refused = reply.value("status", "") == "error";
    const std::string code =
        refused ? reply.value("/error/code"_json_pointer, std::string("?")) : "";
    RoundRequest* request = nullptr;
    if (action == "pong") {
      request = first_open(Kind::ping, "");
    } else if (action == "read") {
      request = first_open(Kind::read, "");
    } else if (action == "write") {
      request = first_open(Kind::write, reply.value("block_id", ""));
    } else if (action == "write_batch" || action == "write_batch_complete") {
      request = first_open(Kind::batch, reply.value("batch_id", ""));
    } else if (action == "append_ready") {
      continue;
    } else if (action == "append_complete" || action == "append_entries" ||
               action == "append_finish" || action == "binary") {
      request = first_open(Kind::append, reply.value("block_id", ""));
    }
    if (request == nullptr) {
      end.stray.push_back(message.data);
      continue;
    }
    request->answered = true;
    request->refusal = code;
    if (action == "write_batch_complete") {
      bool all = true;
      for (const auto& item : reply.value("results", nlohmann::json::array())) {
        all = all && item.value("success", false);
      }
      request->ok = all;
    } else {
      request->ok = !refused;
    }
  }
  return end;
}

// The first request refused with `code`, or requests.size().
inline std::size_t first_refused(const std::vector<RoundRequest>& requests,
                                 const std::string& code) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].refusal == code) return i;
  }
  return requests.size();
}

// What a read of each changed block must find: its body when its change was
// answered ok, nothing otherwise.
inline void expect_stored(std::map<std::string, std::string>& expected,
                          const std::vector<RoundRequest>& requests) {
  for (const RoundRequest& r : requests) {
    for (const std::string& block : r.blocks) expected[block] = r.ok ? r.body : "";
  }
}

// The blocks whose stored state differs from `expected`, each with what a
// read found.
inline std::vector<std::string> stored_mismatches(
    std::uint16_t port, const std::map<std::string, std::string>& expected) {
  std::vector<std::string> wrong;
  BlockClient client;
  if (!client.connect(port).empty()) return {"no connection"};
  for (const auto& [block, body] : expected) {
    const nlohmann::json read = client.call(block_read_request(block));
    std::string found;
    if (read.value("status", "") == "ok") {
      const auto bytes = protocol::base64_decode(read.value("data_b64", "")).bytes;
      found.assign(bytes.begin(), bytes.end());
    }
    if (found != body) {
      wrong.push_back(block + ": expected \"" + body.substr(0, 40) + "\", found \"" +
                      found.substr(0, 40) + "\" " + read.value("status", "") + " " +
                      read.value("/error/code"_json_pointer, std::string()));
    }
  }
  return wrong;
}

}  // namespace qel::test
