// A peer's commits held to the rules the block already keeps, through the
// real node: generations and lease epochs never go back, a repair gets the
// seal its body has, a retried commit stays what it was, and the blocklist
// gate stands in front of peers as in front of clients.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/content_hash.h"
#include "storage/record_json.h"
#include "tests/e2e/peer_sync_fixture.h"
#include "tests/storage/store_test_data.h"

namespace qel::test {
namespace {

using namespace peer_sync;
using nlohmann::json;

constexpr std::uint64_t kCap = (std::uint64_t{1} << 63) - 1;
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

// Polls `done` for up to 15 s (the blocklist is fetched every second).
template <typename Predicate>
bool poll_until(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string sha3(const std::string& text) { return storage::sha3_256_hex(std::string_view(text)); }

// A commit as a peer makes it: `op` takes the block from `base` (absent:
// an empty block) to `body`, under its own commit id.
json make_commit(const std::string& block_id, const std::string& op,
                 const std::optional<std::string>& base, const std::string& body,
                 std::uint64_t generation, std::uint64_t lease_epoch, bool sealed = false) {
  storage::CommitInfo c;
  c.block_id = block_id;
  c.op = op;
  c.base_head_hash = base ? sha3(*base) : "";
  c.base_size = base ? base->size() : 0;
  const std::string whole = op == "append" ? base.value_or("") + body : body;
  c.new_head_hash = sha3(whole);
  c.new_size = whole.size();
  c.body_hash = sha3(body);
  c.generation = generation;
  c.lease_epoch = lease_epoch;
  c.meta_chain_sealed = sealed;
  c.origin_node_id = "node-a";
  c.created_at_us = 1700000000000000 + generation;
  c.client_microtimestamp = c.created_at_us;
  return storage::commit_to_json(storage::test::with_own_commit_id(c));
}

json apply_request(const json& commit, const std::string& payload,
                   const char* action = "sync_apply_commit") {
  return request(action, {{"commit", commit}, {"body_b64", to_base64(payload)}});
}

class PeerCommitRules : public PeerSync {
 protected:
  void start(const std::map<std::string, std::string>& extra = {}) {
    auto settings = peer_settings("node-b", "node-a");
    for (const auto& [key, value] : extra) settings[key] = value;
    start_b(settings);
    client_ = client_of(*node_b_, "127.0.0.1");
    peer_ = client_of(*node_b_, kPeerAddress);
  }

  json client_write(const std::string& block_id, const std::string& body,
                    std::uint64_t lease_epoch = 0) {
    json message = write_request(block_id, body);
    if (lease_epoch != 0) message["lease_epoch"] = lease_epoch;
    return client_->call(message);
  }
  json head(const std::string& block_id) {
    return peer_->call(request("sync_head", {{"block_id", block_id}}));
  }
  std::string inbox_status(const json& commit) {
    json receipt = json::parse(
        read_file(node_b_->data_dir() + "/sync/inbox/" + commit["commit_id"].get<std::string>() +
                  ".json"),
        nullptr, false);
    return receipt.is_object() ? receipt.value("status", "") : "";
  }
  json commit_status(const json& commit) {
    return peer_->call(request("sync_commit_status", {{"commit_id", commit["commit_id"]}}));
  }

  std::unique_ptr<BlockClient> client_;
  std::unique_ptr<BlockClient> peer_;
};

// Against a block at generation 5 and lease epoch 5 (five client writes),
// one commit per row on the block's own head: what it is answered, where
// generation and epoch stand after it, and a client write after it taking a
// generation above every earlier one.
TEST_F(PeerCommitRules, GenerationAndLeaseEpochNeverGoBack) {
  start();
  const struct {
    const char* name;
    std::uint64_t generation;
    std::uint64_t epoch;
    const char* code;  // nullptr: applied
    const char* reason;
    std::uint64_t epoch_after;  // what a commit must at least carry to pass the fence
  } rows[] = {
      {"Generation0", 0, 5, "COMMIT_BASE_MISMATCH", "generation not above the block's", 5},
      {"Generation1", 1, 5, "COMMIT_BASE_MISMATCH", "generation not above the block's", 5},
      {"Generation5", 5, 5, "COMMIT_BASE_MISMATCH", "generation not above the block's", 5},
      {"Generation6", 6, 5, nullptr, nullptr, 5},
      {"GenerationCap", kCap, 5, nullptr, nullptr, 5},
      {"GenerationPastTheCap", kCap + 1, 5, "INVALID_INPUT",
       "generation leaves no room for later writes", 5},
      {"Epoch0", 6, 0, nullptr, nullptr, 5},
      {"Epoch3", 6, 3, "FENCING_TOKEN_EXPIRED", "fencing_token_expired", 5},
      {"Epoch5", 6, 5, nullptr, nullptr, 5},
      {"Epoch6", 6, 6, nullptr, nullptr, 6},
      {"EpochTop", 6, kTop, "INVALID_INPUT", "lease_epoch leaves no room for later leases", 5},
  };
  int index = 0;
  for (const auto& row : rows) {
    char block_id[17];
    std::snprintf(block_id, sizeof block_id, "a1b2c3d4e5f600%02x", index++);
    std::string body;
    for (int write = 1; write <= 5; ++write) {
      body = "version " + std::to_string(write) + " of " + row.name;
      ASSERT_EQ(client_write(block_id, body, 5)["generation"], write) << row.name;
    }
    json before = head(block_id);
    const std::string next = "peer version of " + std::string(row.name);
    json commit = make_commit(block_id, "write_full", body, next, row.generation, row.epoch);
    json reply = peer_->call(apply_request(commit, next));
    std::uint64_t highest = 5;
    if (row.code == nullptr) {
      ASSERT_EQ(reply["status"], "ok") << row.name << reply;
      EXPECT_EQ(reply["generation"], row.generation) << row.name;
      highest = row.generation;
      body = next;
    } else {
      EXPECT_EQ(reply["error"]["code"], row.code) << row.name << reply;
      json& details = reply["error"]["details"];
      if (row.reason != nullptr) {
        EXPECT_EQ(details["reason"], row.reason) << row.name;
      }
      if (std::string(row.code) == "FENCING_TOKEN_EXPIRED") {
        EXPECT_EQ(details["current_lease_epoch"], 5) << row.name;
        EXPECT_EQ(details["commit_lease_epoch"], row.epoch) << row.name;
      }
      if (std::string(row.code) != "INVALID_INPUT") {
        EXPECT_EQ(details["current_head_hash"], before["head_hash"]) << row.name;
        EXPECT_EQ(details["current_size"], before["size"]) << row.name;
        EXPECT_EQ(details["current_generation"], 5) << row.name;
      }
      // Nothing written: the block as it was, the id still free.
      json after = head(block_id);
      EXPECT_EQ(after["head_hash"], before["head_hash"]) << row.name;
      EXPECT_EQ(after["sync_status"], before["sync_status"]) << row.name;
      if (std::string(row.code) == "COMMIT_BASE_MISMATCH") {
        EXPECT_EQ(inbox_status(commit), "") << row.name;
        EXPECT_EQ(commit_status(commit)["commit_status"], "unknown") << row.name;
      }
    }
    // The lease epoch never went down: one below it is still fenced.
    const std::string probe = "fenced probe";
    json stale = peer_->call(apply_request(
        make_commit(block_id, "write_full", body, probe, kCap, row.epoch_after - 1), probe));
    EXPECT_EQ(stale["error"]["code"], "FENCING_TOKEN_EXPIRED") << row.name << stale;

    json written = client_write(block_id, "after " + std::string(row.name));
    ASSERT_EQ(written["status"], "ok") << row.name << written;
    EXPECT_EQ(written["generation"], highest + 1) << row.name;
  }
}

// Each member of a peer's commit is held to its type as a client's fields
// are: a row sets one member of a commit that would otherwise be applied to
// a value of another type (read as absent before: a lease epoch "1" applied
// as 0). Each is refused naming the member and nothing is applied; the
// commit as made is applied afterwards.
TEST_F(PeerCommitRules, WrongTypedCommitMembersAreRefusedNamingThem) {
  start();
  const struct {
    const char* member;  // a JSON pointer below the commit
    const char* value;   // JSON text
    const char* field;
    const char* type;
  } rows[] = {
      {"/lease_epoch", R"("1")", "commit.lease_epoch", "an unsigned integer"},
      {"/lease_epoch", "-1", "commit.lease_epoch", "an unsigned integer"},
      {"/base_size", "0.0", "commit.base_size", "an unsigned integer"},
      {"/created_at_us", R"("5")", "commit.created_at_us", "an unsigned integer"},
      {"/client_microtimestamp", "1e3", "commit.client_microtimestamp", "an unsigned integer"},
      {"/generation", R"("1")", "commit.generation", "an unsigned integer"},
      {"/new_size", "null", "commit.new_size", "an unsigned integer"},
      {"/entries_count", "-0.5", "commit.entries_count", "an unsigned integer"},
      {"/op", "5", "commit.op", "a string"},
      {"/fencing_token", "[]", "commit.fencing_token", "a string"},
      {"/base_head_hash", "0", "commit.base_head_hash", "a string or null"},
      {"/outbox_required", R"("true")", "commit.outbox_required", "a boolean"},
      {"/meta_chain_sealed", "0", "commit.meta_chain_sealed", "a boolean"},
      {"/mergeable_entry", R"("e")", "commit.mergeable_entry", "an object"},
      {"/mergeable_entry", R"({"size_bytes":-2})", "commit.mergeable_entry.size_bytes",
       "an unsigned integer"},
  };
  const std::string block_id = "a1b2c3d4e5f60300";
  const std::string body = "typed peer body";
  const json commit = make_commit(block_id, "write_full", std::nullopt, body, 1, 0);
  int index = 0;
  for (const auto& row : rows) {
    json wrong = commit;
    wrong[json::json_pointer(row.member)] = json::parse(row.value);
    const char* action = index++ % 2 == 0 ? "sync_apply_commit" : "sync_commit_apply";
    json reply = peer_->call(apply_request(wrong, body, action));
    SCOPED_TRACE(std::string(row.member) + " = " + row.value + " by " + action);
    EXPECT_EQ(reply["action"], action);
    EXPECT_EQ(reply["error"]["code"], "INVALID_INPUT") << reply;
    EXPECT_EQ(reply["error"]["details"]["field"], row.field) << reply;
    EXPECT_EQ(reply["error"]["details"]["reason"], std::string(row.field) + " must be " + row.type);
    EXPECT_EQ(head(block_id)["exists"], false);
    EXPECT_EQ(commit_status(commit)["commit_status"], "unknown");
  }
  json applied = peer_->call(apply_request(commit, body));
  ASSERT_EQ(applied["status"], "ok") << applied;
  EXPECT_EQ(head(block_id)["head_hash"], sha3(body));
}

// A repair whose body ends a meta chain with its link seals the block as a
// full write would, whether it claims the seal or not, and a later client
// write is refused: with the manifest cache on and off.
TEST_F(PeerCommitRules, RepairOfASealedChainSealsTheBlock) {
  const storage::Bytes link = storage::test::meta_chain_link();
  const std::string chain = "meta chain body" + std::string(link.begin(), link.end());
  for (const char* hash_cache : {"false", "true"}) {
    start({{"storage.hash_cache", hash_cache}});
    for (bool claimed : {false, true}) {
      const std::string block_id = claimed ? "fffc000000000003" : "fffc000000000002";
      json repaired =
          peer_->call(apply_request(make_commit(block_id, "repair", std::nullopt, chain, 1, 0,
                                                claimed),
                                    chain));
      ASSERT_EQ(repaired["status"], "ok") << hash_cache << claimed << repaired;
      json refused = client_write(block_id, "over the sealed chain");
      EXPECT_EQ(refused["error"]["code"], "META_CHAIN_PARENT_SEALED")
          << hash_cache << claimed << refused;
      json chunk = peer_->call(request("sync_get_chunk", {{"block_id", block_id}}));
      EXPECT_EQ(chunk["content_b64"], to_base64(chain)) << hash_cache << claimed;
    }
  }
}

// Retries: an applied commit stays a duplicate after the epoch rose past it
// or the chain was sealed, a fenced one stays fenced, and one answered
// duplicate because the block had its head stays a duplicate after later
// client writes. No receipt turns an applied commit into "rejected".
TEST_F(PeerCommitRules, RetriesGetTheSameAnswer) {
  start();
  const std::string block_id = "a1b2c3d4e5f60210";
  json c1 = make_commit(block_id, "write_full", std::nullopt, "c1", 1, 2);
  json c2 = make_commit(block_id, "write_full", std::string("c1"), "c2", 2, 5);
  ASSERT_EQ(peer_->call(apply_request(c1, "c1"))["status"], "ok");
  ASSERT_EQ(peer_->call(apply_request(c2, "c2"))["status"], "ok");
  json fenced = make_commit(block_id, "write_full", std::string("c2"), "c3", 3, 4);
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (const char* action : {"sync_apply_commit", "sync_commit_apply"}) {
      json again = peer_->call(apply_request(c1, "c1", action));
      EXPECT_EQ(again["status"], "duplicate") << again;
      EXPECT_EQ(inbox_status(c1), "duplicate");
      EXPECT_EQ(peer_->call(apply_request(fenced, "c3", action))["error"]["code"],
                "FENCING_TOKEN_EXPIRED");
      EXPECT_EQ(inbox_status(fenced), "rejected");
    }
  }
  EXPECT_EQ(commit_status(c1)["commit_status"], "applied_local");
  EXPECT_EQ(commit_status(fenced)["commit_status"], "unknown");

  // Sealed since.
  const storage::Bytes link = storage::test::meta_chain_link();
  const std::string link_text(link.begin(), link.end());
  const std::string meta = "fffc000000000004";
  json open = make_commit(meta, "write_full", std::nullopt, "chain", 1, 0);
  json seal = make_commit(meta, "append", std::string("chain"), link_text, 2, 0, true);
  ASSERT_EQ(peer_->call(apply_request(open, "chain"))["status"], "ok");
  ASSERT_EQ(peer_->call(apply_request(seal, link_text))["status"], "ok");
  EXPECT_EQ(peer_->call(apply_request(open, "chain"))["status"], "duplicate");
  EXPECT_EQ(inbox_status(open), "duplicate");

  // Duplicate by its head, then client writes: still a duplicate, the block
  // readable.
  const std::string linear = "a1b2c3d4e5f60211";
  ASSERT_EQ(client_write(linear, "b0")["status"], "ok");
  ASSERT_EQ(client_write(linear, "b1")["status"], "ok");
  json b1 = make_commit(linear, "write_full", std::string("b0"), "b1", 2, 0);
  EXPECT_EQ(peer_->call(apply_request(b1, "b1"))["status"], "duplicate");
  EXPECT_EQ(commit_status(b1)["commit_status"], "applied_local");
  ASSERT_EQ(client_write(linear, "b2")["status"], "ok");
  json retried = peer_->call(apply_request(b1, "b1"));
  EXPECT_EQ(retried["status"], "duplicate") << retried;
  EXPECT_NE(head(linear)["sync_status"], "conflict");
  json read = client_->call(request("read", {{"block_id", linear},
                                                   {"nonce_id", "read-nonce"},
                                                   {"signature", kSignature},
                                                   {"auth_kind", "block_validate"}}));
  EXPECT_EQ(read["data_b64"], to_base64("b2")) << read;
}

// A delete tombstone from the relay's blocklist: in "enforce" mode a peer's
// commit and chunk read are refused as a client's write is, with the gate's
// code and details; in "warn" mode each writes its warning line and passes.
TEST_F(PeerCommitRules, TombstonedBlockUnderEachEnforcementMode) {
  for (const char* mode : {"enforce", "warn"}) {
    SCOPED_TRACE(mode);
    start({{"system.enforcement_mode", std::string("\"") + mode + "\""},
           {"system.refresh_interval_sec", "1"}});
    const std::string block_id = "a1b2c3d4e5f60310";
    ASSERT_EQ(client_write(block_id, "before the tombstone")["status"], "ok");
    ASSERT_TRUE(node_b_->relay().script(
        "/network/blocklist",
        ScriptedAnswer::json(200, {{"source", "relay_double"},
                                   {"tombstones",
                                    {{{"tombstone_id", "ts-1"},
                                      {"target_type", "block"},
                                      {"target_id", block_id},
                                      {"action", "DELETE_TOMBSTONE"},
                                      {"reason_code", "LEGAL"}}}}}),
        0));
    const bool enforce = std::string(mode) == "enforce";
    // The blocklist is in force once a client write shows it.
    ASSERT_TRUE(poll_until(
        [&] {
          json reply = client_write(block_id, "client write");
          return enforce ? reply["error"]["code"] == "STORAGE_DELETE_TOMBSTONE_ACTIVE"
                         : node_b_->stderr_text().find("storage_enforcement_warn action=write") !=
                               std::string::npos;
        }));

    json current = head(block_id);
    const std::string next = "peer write over the tombstone";
    json based = make_commit(block_id, "write_full", std::nullopt, next, 1, 0);
    based["base_head_hash"] = current["head_hash"];
    based["base_size"] = current["size"];
    based["generation"] = current["generation"].get<std::uint64_t>() + 1;
    based = storage::test::with_own_commit_id(based);
    json details = {{"enforcement_mode", mode},
                          {"reason", "storage delete tombstone active"},
                          {"reason_code", "LEGAL"},
                          {"tombstone_id", "ts-1"},
                          {"physical_delete_required", true}};
    for (const char* action : {"sync_apply_commit", "sync_commit_apply", "sync_push_manifest"}) {
      json reply = peer_->call(apply_request(based, next, action));
      if (enforce) {
        EXPECT_EQ(reply["error"]["code"], "STORAGE_DELETE_TOMBSTONE_ACTIVE") << action << reply;
        EXPECT_EQ(reply["error"]["details"], details) << action;
        EXPECT_EQ(reply["block_id"], block_id);
      } else {
        EXPECT_NE(reply["status"], "error") << action << reply;
      }
    }
    json chunk = peer_->call(request("sync_get_chunk", {{"block_id", block_id}}));
    if (enforce) {
      EXPECT_EQ(chunk["error"]["code"], "STORAGE_DELETE_TOMBSTONE_ACTIVE") << chunk;
      EXPECT_EQ(chunk["error"]["details"], details);
      EXPECT_EQ(head(block_id)["head_hash"], current["head_hash"]);
    } else {
      EXPECT_EQ(chunk["content_b64"], to_base64(next)) << chunk;
      EXPECT_TRUE(poll_until([&] {
        const std::string err = node_b_->stderr_text();
        return err.find("storage_enforcement_warn action=sync_apply_commit block_id=" + block_id +
                        " reason=LEGAL tombstone=ts-1") != std::string::npos &&
               err.find("storage_enforcement_warn action=sync_get_chunk") != std::string::npos;
      }));
    }
  }
}

}  // namespace
}  // namespace qel::test
