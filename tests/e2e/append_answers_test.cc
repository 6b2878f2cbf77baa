// What appends and append batches answer, and to which request, through the
// real node: records land on the blocks the README's record order names;
// every request gets exactly one final answer under its own action, a
// refusal met at the commit under the finish's; a batch is checked whole
// when it opens; refusals keep the ids the request named; a chunk past what
// an append may take fails it at once.

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/base64.h"
#include "tests/e2e/append_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/support/node_process.h"

namespace qel::test::append_answers {
namespace {

using nlohmann::json;

constexpr const char* kBlockA = "00000000000099a1";
constexpr const char* kBlockB = "00000000000099b2";

json entries(const std::string& block_id, const std::string& batch_id, json extra = {}) {
  json r = {{"action", "append_entries"}, {"protocol", "v3"}, {"block_id", block_id},
            {"batch_id", batch_id},       {"nonce_id", "n"}};
  if (extra.is_object()) r.update(extra);
  return r;
}

json finish(const std::string& block_id, const std::string& batch_id) {
  return {{"action", "append_finish"}, {"protocol", "v3"}, {"block_id", block_id},
          {"batch_id", batch_id}};
}

json batch(const std::string& batch_id, const std::vector<std::string>& block_ids) {
  json blocks = json::array();
  for (const auto& id : block_ids) blocks.push_back({{"block_id", id}});
  return {{"action", "append_batch"}, {"protocol", "v3"}, {"batch_id", batch_id},
          {"nonce_id", "n"},          {"blocks", blocks}, {"records_count", block_ids.size()}};
}

json batch_finish(const std::string& batch_id) {
  return {{"action", "append_batch_finish"}, {"protocol", "v3"}, {"batch_id", batch_id}};
}

// A block id of its own for each round of a table.
std::string block_of(unsigned prefix, int round) {
  char id[32];
  std::snprintf(id, sizeof id, "%014x%02x", prefix, static_cast<unsigned>(round) & 0xffu);
  return id;
}

std::string code_of(const json& reply) {
  return reply.is_object() && reply.contains("error") ? reply["error"].value("code", "") : "";
}

class AppendAnswers : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> settings = {}) {
    ASSERT_EQ(node_.start({.settings = std::move(settings)}), "");
    ASSERT_EQ(client_.connect(node_.ws_port()), "");
  }

  std::string body_of(const std::string& block_id) {
    json read = client_.call(block_read_request(block_id));
    if (read.value("status", "") != "ok") return "<" + code_of(read) + ">";
    const auto bytes = protocol::base64_decode(read.value("data_b64", "")).bytes;
    return std::string(bytes.begin(), bytes.end());
  }

  void write(const std::string& block_id, const std::string& body, json extra = {}) {
    json request = block_write_request(block_id, body);
    if (extra.is_object()) request.update(extra);
    json reply = client_.call(request);
    ASSERT_EQ(reply.value("status", ""), "ok") << reply;
  }

  // What came before the pong of a ping sent now: a request answered once
  // has nothing more on its way.
  std::vector<json> replies_until_pong() {
    client_.send({{"action", "ping"}});
    std::vector<json> before;
    for (json reply = client_.read(); reply.is_object() && reply["action"] != "pong";
         reply = client_.read()) {
      before.push_back(reply);
    }
    return before;
  }

  NodeProcess node_{QEL_BIN_DIR};
  AppendClient client_;
};

// Record ids that only begin like numbers are texts: they sort by bytes
// among the numbers, never by the number they begin with.
TEST_F(AppendAnswers, RecordsMeetTheBlocksTheRecordOrderNames) {
  start();
  const struct {
    std::string first_id;   // sent first, carrying "ONE"
    std::string second_id;  // carrying "TWO"
    bool first_meets_a;
  } cases[] = {
      {"1a", "02", false},    // "02" is 2 and sorts before the text "1a"
      {" 5", "+7", true},     // two texts: ' ' (0x20) before '+' (0x2b)
      {"9x", "10", false},    // "10" is a number, "9x" a text: "10" < "9x"
      {"-1", "2", true},      // "-1" is a text, before "2" by bytes
      {"007", "10", true},    // leading zeros count: 7 < 10
      {"9", "10", true},      // numbers by value
      {"10000", "9999", true},  // five characters are a text: "1" < "9"
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("ids '" + c.first_id + "', '" + c.second_id + "'");
    const std::string a = block_of(0x99a, round);
    const std::string b = block_of(0x99b, round);
    ++round;
    write(a, "base-");
    write(b, "base-");
    const std::string batch_id = "order-" + std::to_string(round);
    ASSERT_EQ(client_.call(batch(batch_id, {a, b}))["action"], "append_batch_ready");
    client_.send_record_chunk(batch_id, c.first_id, 0, "ONE");
    client_.send_record_chunk(batch_id, c.second_id, 0, "TWO");
    json done = client_.call(batch_finish(batch_id));
    ASSERT_EQ(done["action"], "append_batch_complete") << done;
    EXPECT_EQ(body_of(a), c.first_meets_a ? "base-ONE" : "base-TWO");
    EXPECT_EQ(body_of(b), c.first_meets_a ? "base-TWO" : "base-ONE");
  }
}

// Refusals met when a finish is carried out answer the finish, with its
// ids; the opening was answered by its ready reply alone.
TEST_F(AppendAnswers, RefusalsAtTheCommitAnswerTheFinish) {
  start({{"relay.max_retries", "0"}});
  struct Case {
    const char* name;
    std::string relay_path;  // scripted to refuse once; empty: none
    std::string code;
    bool is_batch;
    json opening_extra;      // more members of the opening
    bool change_block;       // another connection appends after ready
    bool send_no_data;
  };
  const std::vector<Case> cases = {
      {"append nonce refused", "/wallet/nonce/verify", "NONCE_INVALID", false, {}, false, false},
      {"append signature refused", "/block/validate", "", false,
       {{"signature", kTestSignature}, {"auth", {{"kind", "block_sig"}}}}, false, false},
      {"append block changed since ready", "", "CONFLICT", false, {}, true, false},
      {"append fenced", "", "FENCING_TOKEN_EXPIRED", false, {{"lease_epoch", 1}}, false, false},
      {"batch nonce refused", "/wallet/nonce/verify", "NONCE_INVALID", true, {}, false, false},
      {"batch block changed since ready", "", "CONFLICT", true, {}, true, false},
      {"batch without data", "", "INVALID_INPUT", true, {}, false, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string block = block_of(0xc0, round++);
    write(block, "base-", {{"lease_epoch", 5}});
    const std::string batch_id = std::string("commit-") + std::to_string(round);
    if (!c.relay_path.empty()) {
      ASSERT_TRUE(node_.relay().script(c.relay_path,
                                       ScriptedAnswer::error(403, "REFUSED", "refused")));
    }
    json opening = c.is_batch ? batch(batch_id, {block}) : entries(block, batch_id);
    if (c.is_batch) {
      opening["blocks"][0].update(c.opening_extra.is_object() ? c.opening_extra : json::object());
    } else if (c.opening_extra.is_object()) {
      opening.update(c.opening_extra);
    }
    json ready = client_.call(opening);
    ASSERT_EQ(ready["action"], c.is_batch ? "append_batch_ready" : "append_ready") << ready;
    if (c.change_block) {
      AppendClient other;
      ASSERT_EQ(other.connect(node_.ws_port()), "");
      ASSERT_EQ(other.call(entries(block, "other"))["action"], "append_ready");
      other.send_append_chunk(block, 0, "X");
      ASSERT_EQ(other.call(finish(block, "other"))["action"], "append_complete");
    }
    if (!c.send_no_data) {
      if (c.is_batch) {
        client_.send_record_chunk(batch_id, "0", 0, "data");
      } else {
        client_.send_append_chunk(block, 0, "data");
      }
    }
    json refused = client_.call(c.is_batch ? batch_finish(batch_id) : finish(block, batch_id));
    EXPECT_EQ(refused["action"], c.is_batch ? "append_batch_finish" : "append_finish") << refused;
    EXPECT_EQ(refused["status"], "error") << refused;
    if (!c.code.empty()) {
      EXPECT_EQ(code_of(refused), c.code) << refused;
    }
    EXPECT_EQ(refused["batch_id"], batch_id) << refused;
    if (!c.is_batch || c.change_block) {
      EXPECT_EQ(refused["block_id"], block) << refused;
    }
    EXPECT_EQ(replies_until_pong(), std::vector<json>{});
    EXPECT_EQ(body_of(block), c.change_block ? "base-X" : "base-");
    ASSERT_TRUE(node_.relay().clear_scripts());
  }
}

// Every block id and the batch id are checked when the batch opens: a
// refused batch touched no block and is not open.
TEST_F(AppendAnswers, AppendBatchIsCheckedWholeWhenItOpens) {
  start();
  write(kBlockA, "base-");
  const struct {
    const char* name;
    json request;
    std::string code;
    json item_index;  // null: none
  } cases[] = {
      {"id not hex", batch("b1", {kBlockA, "NOT-HEX", kBlockB}), "BLOCK_ID_INVALID", 1},
      {"id upper case", batch("b1", {kBlockA, "00000000000099B2"}), "BLOCK_ID_INVALID", 1},
      {"id short", batch("b1", {"99a1", kBlockA}), "BLOCK_ID_INVALID", 0},
      {"batch id of 256 bytes", batch(std::string(256, 'b'), {kBlockA}), "INVALID_INPUT",
       nullptr},
      {"max_append_batch_bytes", [] {
         json r = batch("b1", {kBlockA});
         r["total_bytes"] = 104857601;
         return r;
       }(), "PAYLOAD_TOO_LARGE", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json refused = client_.call(c.request);
    EXPECT_EQ(refused["action"], "append_batch") << refused;
    EXPECT_EQ(code_of(refused), c.code) << refused;
    EXPECT_EQ(refused["batch_id"], c.request["batch_id"]);
    json& details = refused["error"]["details"];
    EXPECT_FALSE(details.value("reason", "").empty()) << refused;
    if (c.item_index.is_null()) {
      EXPECT_FALSE(details.contains("item_index")) << refused;
    } else {
      EXPECT_EQ(details["item_index"], c.item_index) << refused;
      EXPECT_EQ(details["block_id"], c.request["blocks"][c.item_index.get<int>()]["block_id"]);
    }
    if (c.code == "PAYLOAD_TOO_LARGE") {
      EXPECT_EQ(details["max_append_batch_bytes"], 104857600) << refused;
    }
    if (c.request["batch_id"].get_ref<const std::string&>().size() <= 255) {
      client_.send_record_chunk(c.request["batch_id"], "0", 0, "data");
      EXPECT_EQ(code_of(client_.read()), "BATCH_NOT_FOUND");
    }
    EXPECT_EQ(code_of(client_.call(batch_finish(c.request["batch_id"]))), "BATCH_NOT_FOUND");
  }
  EXPECT_EQ(body_of(kBlockA), "base-");
  EXPECT_EQ(body_of(kBlockB), "<BLOCK_NOT_FOUND>");
}

// append_entries refusals name the batch and block the request gave; a
// "protocol" of another type is named; a second opening names the open one.
TEST_F(AppendAnswers, AppendEntriesRefusalsNameWhatTheRequestNamed) {
  start();
  const struct {
    const char* name;
    json request;
    std::string code;
    std::string field;  // details.field, when named
  } cases[] = {
      {"no nonce_id", [] {
         json r = entries(kBlockA, "keep-me");
         r.erase("nonce_id");
         return r;
       }(), "INVALID_INPUT", ""},
      {"empty nonce_id", entries(kBlockA, "keep-me", {{"nonce_id", ""}}), "INVALID_INPUT", ""},
      {"bad block_id", entries("NOT-HEX", "keep-me"), "BLOCK_ID_INVALID", ""},
      {"protocol 3", entries(kBlockA, "keep-me", {{"protocol", 3}}), "INVALID_INPUT", "protocol"},
      {"protocol null", entries(kBlockA, "keep-me", {{"protocol", nullptr}}), "INVALID_INPUT",
       "protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json refused = client_.call(c.request);
    EXPECT_EQ(refused["action"], "append_entries") << refused;
    EXPECT_EQ(code_of(refused), c.code) << refused;
    EXPECT_EQ(refused["batch_id"], "keep-me") << refused;
    EXPECT_EQ(refused["block_id"], c.request["block_id"]) << refused;
    if (!c.field.empty()) {
      EXPECT_EQ(refused["error"]["details"]["field"], c.field) << refused;
    }
  }

  ASSERT_EQ(client_.call(entries(kBlockA, "first"))["action"], "append_ready");
  json conflict = client_.call(entries(kBlockA, "second"));
  EXPECT_EQ(code_of(conflict), "CONFLICT") << conflict;
  EXPECT_EQ(conflict["batch_id"], "second");
  EXPECT_EQ(conflict["error"]["details"]["open_batch_id"], "first") << conflict;
  EXPECT_NE(conflict["error"]["details"]["reason"], "conflict") << conflict;

  // A finish without a batch id finishes the append open for the block.
  client_.send_append_chunk(kBlockA, 0, "done");
  json done = client_.call({{"action", "append_finish"}, {"protocol", "v3"},
                                  {"block_id", kBlockA}});
  EXPECT_EQ(done["action"], "append_complete") << done;
  EXPECT_EQ(done["batch_id"], "first") << done;
  EXPECT_EQ(body_of(kBlockA), "done");
}

// The most the process has held resident so far.
std::uint64_t peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// A chunk past the declared bytes or the largest block fails its append at
// once, before and after the ready reply: what follows is not kept. Sent
// without waiting, the chunks arrive while the opening waits its turn
// behind an earlier append of the block whose commit the relay holds.
TEST_F(AppendAnswers, ChunksPastWhatAnAppendMayTakeFailItAtOnce) {
  start({{"storage.max_block_bytes", "1048576"}});
  const std::string mib(1 << 20, 'z');
  struct Case {
    const char* name;
    json extra;
    bool wait_for_ready;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"past declared, pipelined", {{"bytes", 10}}, false, "INVALID_PAYLOAD"},
      {"past declared, after ready", {{"bytes", 10}}, true, "INVALID_PAYLOAD"},
      {"past the largest block, pipelined", {}, false, "NO_SPACE"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string block = block_of(0xd0, round++);
    const std::string batch_id = "big-" + std::to_string(round);
    if (!c.wait_for_ready) {
      ScriptedAnswer held = ScriptedAnswer::json(200, {{"ok", true}, {"valid", true}});
      held.delay_ms = 2500;
      ASSERT_TRUE(node_.relay().script("/wallet/nonce/verify", held));
      ASSERT_EQ(client_.call(entries(block, "held"))["action"], "append_ready");
      client_.send_append_chunk(block, 0, "h");
      client_.send(finish(block, "held"));
    }
    client_.send(entries(block, batch_id, c.extra));
    if (c.wait_for_ready) {
      ASSERT_EQ(client_.read()["action"], "append_ready");
    }
    const std::uint64_t before = peak_resident_kib(node_.pid());
    client_.send_append_chunk(block, 0, "0123456789");
    // 96 MiB that no append may take.
    for (std::uint64_t i = 0; i < 96; ++i) client_.send_append_chunk(block, 10 + i * mib.size(), mib);
    if (!c.wait_for_ready) {
      ASSERT_EQ(client_.read()["action"], "append_complete");  // the held append
      ASSERT_EQ(client_.read()["action"], "append_ready");
    }
    json refused = client_.call(finish(block, batch_id));
    const std::uint64_t after = peak_resident_kib(node_.pid());
    EXPECT_EQ(refused["action"], "append_finish") << refused;
    EXPECT_EQ(code_of(refused), c.code) << refused;
    EXPECT_FALSE(refused["error"]["details"].value("reason", "").empty()) << refused;
    EXPECT_LT(after, before + 32 * 1024) << "KiB before " << before << ", after " << after;
    std::printf("%s: peak resident %llu KiB before 97 MiB of chunks, %llu KiB after\n", c.name,
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
    EXPECT_EQ(body_of(block), c.wait_for_ready ? "<BLOCK_NOT_FOUND>" : "h");
  }
}

}  // namespace
}  // namespace qel::test::append_answers
