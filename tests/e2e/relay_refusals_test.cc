// A relay refusal answers every request the relay checks alike, through the
// real node: reads, writes and both append finishes carry the relay's own
// code as "relay_code" and its text as "relay_error"; a relay that cannot
// be reached (connection dropped, no answer in time, nothing listening) is
// "NETWORK_ERROR", which a client retries later, never a bad nonce alone.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/append_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/support/node_process.h"

namespace qel::test::relay_refusals {
namespace {

using nlohmann::json;

constexpr const char* kValidate = "/block/validate";
constexpr const char* kNonce = "/wallet/nonce/verify";

json signed_fields() { return {{"signature", kTestSignature}, {"auth", {{"kind", "block_sig"}}}}; }

// One request the relay checks, and how its final reply is had.
struct Path {
  const char* name;
  bool is_signed;  // checked by /block/validate, else by the nonce alone
  json (*run)(AppendClient& client, const std::string& block, const std::string& id);
};

json append_finish(AppendClient& client, const std::string& block, const std::string& id,
                   const json& extra) {
  json opening = {{"action", "append_entries"}, {"protocol", "v3"}, {"block_id", block},
                  {"batch_id", id},             {"nonce_id", "n-" + id}};
  opening.update(extra);
  const json ready = client.call(opening);
  if (ready.value("action", "") != "append_ready") return ready;
  client.send_append_chunk(block, 0, "data");
  return client.call({{"action", "append_finish"}, {"protocol", "v3"}, {"block_id", block},
                      {"batch_id", id}});
}

const std::vector<Path> kPaths = {
    {"read", false,
     [](AppendClient& c, const std::string& block, const std::string&) {
       return c.call(block_read_request(block));
     }},
    {"signed read", true,
     [](AppendClient& c, const std::string& block, const std::string&) {
       json read = block_read_request(block);
       read.update(signed_fields());
       return c.call(read);
     }},
    {"write", true,
     [](AppendClient& c, const std::string& block, const std::string&) {
       return c.call(block_write_request(block, "body"));
     }},
    {"append_finish", false,
     [](AppendClient& c, const std::string& block, const std::string& id) {
       return append_finish(c, block, id, json::object());
     }},
    {"signed append_finish", true,
     [](AppendClient& c, const std::string& block, const std::string& id) {
       return append_finish(c, block, id, signed_fields());
     }},
    {"append_batch_finish", false,
     [](AppendClient& c, const std::string& block, const std::string& id) {
       const json ready = c.call({{"action", "append_batch"},
                                  {"protocol", "v3"},
                                  {"batch_id", id},
                                  {"nonce_id", "n-" + id},
                                  {"blocks", {{{"block_id", block}}}},
                                  {"records_count", 1}});
       if (ready.value("action", "") != "append_batch_ready") return ready;
       c.send_record_chunk(id, "0", 0, "data");
       return c.call({{"action", "append_batch_finish"}, {"protocol", "v3"}, {"batch_id", id}});
     }},
};

// The client code of a block validation's refusal, as write and read give it.
std::string validate_code(const std::string& relay_code) {
  if (relay_code == "SIGNATURE_INVALID") return "SIGNATURE_INVALID";
  if (relay_code == "NONCE_INVALID" || relay_code == "NONCE_EXPIRED") return "NONCE_INVALID";
  return "RELAY_REJECTED";
}

std::string reason_of(const std::string& code) {
  if (code == "SIGNATURE_INVALID") return "signature invalid";
  if (code == "NONCE_INVALID") return "nonce invalid";
  return "relay rejected";
}

struct Answer {
  const char* name;
  ScriptedAnswer answer;  // unused when stop_relay
  std::string relay_code;
  std::string relay_error;  // empty: any transport text
  bool stop_relay = false;  // nothing listens on the relay's port any more
};

ScriptedAnswer dropped() {
  ScriptedAnswer answer;
  answer.close_without_answer = true;
  return answer;
}

// What a proxy in front of the relay answers for it: a page, not JSON.
ScriptedAnswer proxy_page(int status) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.content_type = "text/html";
  answer.body = "<html><body><h1>" + std::to_string(status) + " Bad Gateway</h1></body></html>";
  return answer;
}

ScriptedAnswer late() {
  ScriptedAnswer answer = ScriptedAnswer::error(403, "NONCE_INVALID", "too late");
  answer.delay_ms = 1500;
  return answer;
}

class RelayRefusalDetails : public ::testing::Test {
 protected:
  NodeProcess node_{QEL_BIN_DIR};
};

TEST_F(RelayRefusalDetails, EveryCheckedRequestCarriesTheRelayCode) {
  ASSERT_EQ(node_.start({.settings = {{"relay.max_retries", "0"},
                                      {"relay.read_timeout_ms", "400"}}}),
            "");
  AppendClient client;
  ASSERT_EQ(client.connect(node_.ws_port()), "");
  const std::vector<Answer> answers = {
      {"nonce used", ScriptedAnswer::error(403, "NONCE_USED", "used"), "NONCE_USED", "used"},
      {"nonce expired", ScriptedAnswer::error(403, "NONCE_EXPIRED", "expired"), "NONCE_EXPIRED",
       "expired"},
      {"signature invalid", ScriptedAnswer::error(403, "SIGNATURE_INVALID", "bad"),
       "SIGNATURE_INVALID", "bad"},
      {"error without a code", ScriptedAnswer::json(503, json::object()), "RELAY_ERROR",
       "HTTP 503"},
      {"proxy's 502 page", proxy_page(502), "INVALID_RESPONSE", "relay returned non-JSON"},
      {"proxy's 503 page", proxy_page(503), "INVALID_RESPONSE", "relay returned non-JSON"},
      {"connection dropped", dropped(), "NETWORK_ERROR", ""},
      {"no answer in time", late(), "NETWORK_ERROR", ""},
      {"nothing listening", {}, "NETWORK_ERROR", "", true},
  };
  int round = 0;
  for (const Answer& a : answers) {
    if (a.stop_relay) node_.relay().stop();
    for (const Path& path : kPaths) {
      SCOPED_TRACE(std::string(a.name) + ", " + path.name);
      // Every time: a pooled connection the relay dropped is tried again on
      // a fresh one.
      if (!a.stop_relay) {
        ASSERT_TRUE(node_.relay().script(path.is_signed ? kValidate : kNonce, a.answer, 0));
      }
      char block[32];
      std::snprintf(block, sizeof block, "00000000000a%04x", static_cast<unsigned>(round) & 0xffffu);
      const std::string id = "refused-" + std::to_string(round++);
      const json reply = path.run(client, block, id);
      if (!a.stop_relay) {
        ASSERT_TRUE(node_.relay().clear_scripts());
      }
      const std::string code = path.is_signed ? validate_code(a.relay_code) : "NONCE_INVALID";
      ASSERT_EQ(reply.value("status", ""), "error") << reply;
      EXPECT_EQ(reply["error"]["code"], code) << reply;
      const json& details = reply["error"]["details"];
      EXPECT_EQ(details.size(), 3u) << reply;
      EXPECT_EQ(details.value("reason", ""), reason_of(code)) << reply;
      EXPECT_EQ(details.value("relay_code", ""), a.relay_code) << reply;
      if (a.relay_error.empty()) {
        EXPECT_FALSE(details.value("relay_error", "").empty()) << reply;
      } else {
        EXPECT_EQ(details.value("relay_error", ""), a.relay_error) << reply;
      }
    }
  }
}

}  // namespace
}  // namespace qel::test::relay_refusals
