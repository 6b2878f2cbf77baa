// A client with several requests in flight matches each reply by the ids its
// request named: every refusal of the real node, the router's own included,
// carries the "block_id", "request_id" and "batch_id" the request named.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {
namespace {

using nlohmann::json;

constexpr char kRefusalBlock[] = "00000000000000a1";
constexpr char kPassword[] = "e2e-admin-secret";

json call(WsTestClient& client, const json& request) {
  client.send_text(request.dump());
  const WsMessage reply = client.read();
  return reply.ok ? json::parse(reply.data, nullptr, false) : json();
}

struct Refusal {
  const char* label;
  json request;
  const char* code;
};

// Each id the request named as a string comes back; no other does.
void expect_named_ids(const json& request, const json& reply, const char* label) {
  for (const char* key : {"block_id", "request_id", "batch_id"}) {
    if (request.contains(key) && request[key].is_string()) {
      EXPECT_EQ(reply.value(key, json()), request[key]) << label << ": " << key << " " << reply;
    } else {
      EXPECT_FALSE(reply.contains(key)) << label << ": " << key << " " << reply;
    }
  }
}

TEST(RefusalIds, RouterPeerAndBatchRefusalsEchoTheIdsTheRequestNamed) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(), "");
  WsTestClient client;
  ASSERT_FALSE(client.connect(node.ws_port()));
  const Refusal cases[] = {
      {"read without protocol",
       {{"action", "read"}, {"block_id", kRefusalBlock}, {"request_id", "r1"}},
       "UNSUPPORTED_PROTOCOL"},
      {"read with another protocol",
       {{"action", "read"}, {"protocol", "v2"}, {"block_id", kRefusalBlock}},
       "UNSUPPORTED_PROTOCOL"},
      {"read batch without protocol",
       {{"action", "read_batch"}, {"batch_id", "b1"}, {"requests", json::array()}},
       "UNSUPPORTED_PROTOCOL"},
      {"unknown action",
       {{"action", "reed"}, {"protocol", "v3"}, {"block_id", kRefusalBlock}, {"batch_id", "b2"}},
       "INVALID_REQUEST"},
      {"ids that are numbers are not echoed",
       {{"action", "read"}, {"block_id", 7}, {"request_id", 8}},
       "UNSUPPORTED_PROTOCOL"},
      {"sync_head from a client",
       {{"action", "sync_head"}, {"protocol", "v3"}, {"block_id", kRefusalBlock}},
       "PEER_NOT_TRUSTED"},
      {"sync_get_chunk from a client",
       {{"action", "sync_get_chunk"},
        {"protocol", "v3"},
        {"block_id", kRefusalBlock},
        {"request_id", "c1"},
        {"offset", 0},
        {"length", 16}},
       "PEER_NOT_TRUSTED"},
      {"append batch without nonce_id",
       {{"action", "append_batch"}, {"protocol", "v3"}, {"batch_id", "ab2"}},
       "INVALID_INPUT"},
      {"read batch without nonce_id",
       {{"action", "read_batch"}, {"protocol", "v3"}, {"batch_id", "b3"},
        {"requests", json::array()}},
       "INVALID_INPUT"},
      {"read batch with a batch_id longer than a frame names",
       {{"action", "read_batch"}, {"protocol", "v3"}, {"batch_id", std::string(256, 'b')},
        {"nonce_id", "n"}, {"requests", json::array()}},
       "INVALID_INPUT"},
  };
  for (const auto& c : cases) {
    const json reply = call(client, c.request);
    ASSERT_TRUE(reply.is_object()) << c.label;
    EXPECT_EQ(reply.value("/error/code"_json_pointer, ""), c.code) << c.label << " " << reply;
    EXPECT_EQ(reply.value("action", ""), c.request["action"]) << c.label;
    expect_named_ids(c.request, reply, c.label);
  }
}

// A single request's request_id comes back only on the refusals of the
// checks every request passes first, as the README tells a client.
TEST(RefusalIds, SingleRequestsEchoTheirRequestIdOnlyForTheFirstChecks) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(), "");
  WsTestClient client;
  ASSERT_FALSE(client.connect(node.ws_port()));
  struct Case {
    const char* label;
    json request;
    const char* code;
    bool echoed;
  };
  const Case cases[] = {
      {"no protocol", {{"action", "read"}, {"block_id", kRefusalBlock}}, "UNSUPPORTED_PROTOCOL",
       true},
      {"unknown action", {{"action", "frobnicate"}, {"protocol", "v3"}}, "INVALID_REQUEST", true},
      {"missing action", {{"protocol", "v3"}}, "INVALID_REQUEST", true},
      {"a member of the wrong type",
       {{"action", "read"}, {"protocol", "v3"}, {"block_id", kRefusalBlock}, {"nonce_id", 5}},
       "INVALID_INPUT", true},
      {"a block id of the wrong form",
       {{"action", "read"}, {"protocol", "v3"}, {"block_id", "XYZ"}, {"nonce_id", "n"}},
       "BLOCK_ID_INVALID", false},
      {"no block id", {{"action", "read"}, {"protocol", "v3"}, {"nonce_id", "n"}},
       "INVALID_INPUT", false},
      {"no nonce id", {{"action", "read"}, {"protocol", "v3"}, {"block_id", kRefusalBlock}},
       "INVALID_INPUT", false},
  };
  for (const Case& c : cases) {
    json request = c.request;
    request["request_id"] = "r-1";
    const json reply = call(client, request);
    ASSERT_TRUE(reply.is_object()) << c.label;
    EXPECT_EQ(reply.value("/error/code"_json_pointer, ""), c.code) << c.label << " " << reply;
    EXPECT_EQ(reply.contains("request_id"), c.echoed) << c.label << " " << reply;
  }
}

// A change sent to a draining node is refused and its connection closed with
// 1013; the refusal still names the block or batch.
TEST(RefusalIds, ChangesRefusedByADrainingNodeNameTheirBlockOrBatch) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start({.settings = {{"admin.password", std::string("\"") + kPassword + "\""}}}),
            "");
  const Refusal cases[] = {
      {"write", {{"action", "write"}, {"protocol", "v3"}, {"block_id", kRefusalBlock}},
       "SERVICE_UNAVAILABLE"},
      {"append_entries",
       {{"action", "append_entries"}, {"protocol", "v3"}, {"block_id", kRefusalBlock},
        {"batch_id", "a1"}},
       "SERVICE_UNAVAILABLE"},
      {"write_batch",
       {{"action", "write_batch"}, {"protocol", "v3"}, {"batch_id", "w1"},
        {"requests", json::array()}},
       "SERVICE_UNAVAILABLE"},
      {"append_batch",
       {{"action", "append_batch"}, {"protocol", "v3"}, {"batch_id", "ab1"}},
       "SERVICE_UNAVAILABLE"},
  };
  // New connections are refused while the node drains: open them first.
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    clients.push_back(std::make_unique<WsTestClient>());
    ASSERT_FALSE(clients.back()->connect(node.ws_port()));
  }
  ASSERT_EQ(
      node.post("/internal/drain/start", {{"Authorization", std::string("Bearer ") + kPassword}})
          .status,
      200);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const json reply = call(*clients[i], c.request);
    ASSERT_TRUE(reply.is_object()) << c.label;
    EXPECT_EQ(reply.value("/error/code"_json_pointer, ""), c.code) << c.label << " " << reply;
    EXPECT_EQ(reply.value("/error/details/reason"_json_pointer, ""),
              "slot_not_accepting_mutations")
        << c.label;
    expect_named_ids(c.request, reply, c.label);
    EXPECT_EQ(clients[i]->read().close_code, 1013) << c.label;
  }
}

}  // namespace
}  // namespace qel::test
