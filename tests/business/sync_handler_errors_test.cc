// The refusals of the peer sync actions, through the router and the sync
// handler as the node wires them, over a real block store: commits without
// a commit object, payloads that decode to nothing, manifests pushed without
// their payload, commits that are not what they claim, a head the peer
// expects but this node does not have, chunk ranges and hashes that do not
// fit, and replies that would pass the message limit a peer reads.

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "business/message_router.h"
#include "business/session_state.h"
#include "business/sync_block_reads.h"
#include "business/sync_comparisons.h"
#include "business/sync_handler.h"
#include "business/sync_journal.h"
#include "protocol/base64.h"
#include "storage/block_layout.h"
#include "storage/block_store.h"
#include "storage/content_hash.h"
#include "storage/record_json.h"
#include "tests/business/io_loop.h"
#include "tests/business/recording_session.h"
#include "tests/business/sha3_hex.h"
#include "tests/business/stderr_capture.h"
#include "tests/storage/read_faults.h"
#include "tests/storage/store_test_data.h"
#include "tests/storage/temp_dir.h"
#include "tests/support/eventually.h"

namespace qel::business {
namespace {

using nlohmann::json;
using test::RecordingSession;
using test::sha3_hex;

constexpr const char* kBlock = "a1b2c3d4e5f60718";
const std::string kTooLargeReason = "reply exceeds the message limit";

json request(const std::string& action, json fields = json::object()) {
  fields["action"] = action;
  fields["protocol"] = "v3";
  return fields;
}

// The error code, details and block id of a reply; "ok" replies give their
// status as the code.
struct Refusal {
  std::string code;
  json details;  // null: no details
  json block_id;  // null: no "block_id" key
};

Refusal refusal_of(const json& reply) {
  if (reply.value("status", "") != "error") return {reply.value("status", ""), nullptr, nullptr};
  const json& error = reply.at("error");
  return {error.value("code", ""), error.value("details", json()),
          reply.value("block_id", json())};
}

class SyncHandlerErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_.blocks_dir = (dir_.path() / "blocks").string();
    storage_.data_dir = (dir_.path() / "data").string();
    store_ = std::make_unique<storage::BlockStore>(loop_.io, pool_, storage_, 4096, nullptr,
                                                   false, 0, nullptr, faults_.ops());
    handler_ = std::make_unique<SyncHandler>(sync_, storage_, "node-b", *store_, nullptr);
    handler_->register_all(router_, [this](const std::string&) { return peer_; });
  }

  void TearDown() override {
    loop_.stop();
    pool_.join();
  }

  json call(const json& message) {
    RecordingSession recorder;
    router_.dispatch(recorder.session(), message.dump());
    return recorder.wait_reply();
  }

  // Calls `handle` of a handler part made for the test with a recording
  // session and returns the one reply.
  template <typename Handle>
  static json reply_of(Handle handle) {
    RecordingSession recorder;
    handle(recorder.request());
    return recorder.wait_reply();
  }

  storage::WriteResult write(const std::string& block_id, const std::string& body) {
    storage::WriteResult result =
        store_->do_write(block_id, storage::Bytes(body.begin(), body.end()), {});
    EXPECT_TRUE(result.ok);
    return result;
  }

  // A commit a peer made for `body` as a new block `block_id`.
  static storage::CommitInfo peer_commit(const std::string& block_id, const std::string& body) {
    storage::CommitInfo c;
    c.block_id = block_id;
    c.op = "write_full";
    c.new_head_hash = sha3_hex("", body);
    c.new_size = body.size();
    c.body_hash = sha3_hex("", body);
    c.generation = 1;
    c.origin_node_id = "node-a";
    c.created_at_us = 1700000000000000;
    c.client_microtimestamp = c.created_at_us;
    return storage::test::with_own_commit_id(c);
  }

  bool data_dir_has(const std::string& relative) const {
    return std::filesystem::exists(std::filesystem::path(storage_.data_dir) / relative);
  }

  storage::test::TempDir dir_;  // declared first: removed last
  StorageConfig storage_;
  StorageSyncConfig sync_;
  boost::asio::thread_pool pool_{2};
  test::IoLoop loop_;
  storage::test::ReadFaults faults_;  // none unless a test sets one
  std::unique_ptr<storage::BlockStore> store_;
  std::unique_ptr<SyncHandler> handler_;
  MessageRouter router_;
  std::shared_ptr<SessionState> peer_ =
      std::make_shared<SessionState>("s-1", "127.0.0.2", nullptr, PeerTrust{true, "", "node-a"});
};

TEST_F(SyncHandlerErrors, CommitHandshakeAndApplyWithoutACommitObject) {
  const json missing = {{"reason", "missing commit object"}};
  // A "commit" of another type is refused as such, not taken as absent.
  const json not_object = {{"reason", "commit must be an object"}, {"field", "commit"}};
  const struct {
    const char* action;
    json fields;
    const char* reply_action;
    Refusal expected;
  } cases[] = {
      {"sync_prepare_commit", json::object(), "sync_prepare_commit", {"INVALID_INPUT", missing, nullptr}},
      {"sync_prepare_commit", {{"commit", "text"}, {"block_id", kBlock}}, "sync_prepare_commit",
       {"INVALID_INPUT", not_object, kBlock}},
      {"sync_prepare_commit", {{"commit", json::array({kBlock})}}, "sync_prepare_commit",
       {"INVALID_INPUT", not_object, nullptr}},
      {"sync_apply_commit", {{"body_b64", "eA=="}, {"block_id", kBlock}}, "sync_apply_commit",
       {"INVALID_INPUT", missing, nullptr}},
      {"sync_apply_commit", {{"commit", nullptr}, {"body_b64", "eA=="}}, "sync_apply_commit",
       {"INVALID_INPUT", not_object, nullptr}},
      {"sync_commit_apply", {{"commit", 42}, {"body_b64", "eA=="}}, "sync_commit_apply",
       {"INVALID_INPUT", not_object, nullptr}},
      {"sync_push_manifest", {{"commit", 42}, {"body_b64", "eA=="}, {"block_id", kBlock}},
       "sync_push_manifest", {"INVALID_INPUT", not_object, kBlock}},
  };
  for (const auto& c : cases) {
    const json reply = call(request(c.action, c.fields));
    const Refusal got = refusal_of(reply);
    EXPECT_EQ(got.code, c.expected.code) << c.action << " " << c.fields;
    EXPECT_EQ(got.details, c.expected.details) << c.action << " " << c.fields;
    EXPECT_EQ(got.block_id, c.expected.block_id) << c.action << " " << c.fields;
    EXPECT_EQ(reply["action"], c.reply_action) << reply;
  }
  EXPECT_FALSE(data_dir_has("sync"));
}

TEST_F(SyncHandlerErrors, ManifestWithoutItsPayloadNeedsMoreBlocks) {
  const json details = {{"reason", "manifest accepted only with body_b64 or follow-up chunks"},
                        {"supported_apply", "sync_apply_commit"}};
  const json commit = storage::commit_to_json(peer_commit(kBlock, "body"));
  const struct {
    const char* name;
    json fields;
    json block_id;
  } cases[] = {
      {"CommitWithoutBody", {{"commit", commit}, {"block_id", "ffffffffffffffff"}}, kBlock},
      {"BodyWithoutCommit", {{"body_b64", "eA=="}, {"block_id", "0000000000000001"}},
       "0000000000000001"},
      // Not validated: the refusal only labels itself with it.
      {"InvalidTopLevelId", {{"block_id", "NOT-AN-ID"}}, "NOT-AN-ID"},
      {"NoBlockIdAnywhere", json::object(), nullptr},
  };
  for (const auto& c : cases) {
    const json reply = call(request("sync_push_manifest", c.fields));
    const Refusal got = refusal_of(reply);
    EXPECT_EQ(got.code, "NEED_MORE_BLOCKS") << c.name << reply;
    EXPECT_EQ(got.details, details) << c.name;
    EXPECT_EQ(got.block_id, c.block_id) << c.name;
    EXPECT_EQ(reply["action"], "sync_push_manifest") << c.name;
  }
  EXPECT_EQ(call(request("sync_head", {{"block_id", kBlock}}))["exists"], false);
}

// A payload counts on the connection's budget before it is decoded: past it
// the commit is refused at once, nothing is applied and nothing stays held.
TEST_F(SyncHandlerErrors, PayloadPastTheConnectionBudgetIsRefused) {
  SessionBudgetLimits limits;
  limits.max_buffered_bytes = 3;  // "Ym9keQ==" is four bytes
  peer_ = std::make_shared<SessionState>("s-1", "127.0.0.2",
                                         std::make_shared<SessionBudget>(limits),
                                         PeerTrust{true, "", "node-a"});
  const json commit = storage::commit_to_json(peer_commit(kBlock, "body"));
  for (const char* action : {"sync_apply_commit", "sync_commit_apply"}) {
    const json reply = call(request(action, {{"commit", commit}, {"body_b64", "Ym9keQ=="}}));
    const Refusal got = refusal_of(reply);
    EXPECT_EQ(got.code, "SERVICE_UNAVAILABLE") << reply;
    EXPECT_EQ(got.details, json({{"reason", "buffered bytes over the connection budget"}}));
    EXPECT_EQ(got.block_id, kBlock);
  }
  EXPECT_FALSE(data_dir_has("sync"));
  EXPECT_EQ(peer_->budget->usage().buffered_bytes, 0u);
}

// The payload stays counted while its apply waits in the store's queue, not
// only while the handler runs: a peer cannot queue more than its budget.
TEST_F(SyncHandlerErrors, PayloadStaysCountedUntilItsApplyCompletes) {
  peer_ = std::make_shared<SessionState>("s-1", "127.0.0.2",
                                         std::make_shared<SessionBudget>(SessionBudgetLimits{}),
                                         PeerTrust{true, "", "node-a"});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int worker = 0; worker < 2; ++worker) {
    boost::asio::post(pool_, [released] { released.wait(); });
  }
  const json commit = storage::commit_to_json(peer_commit(kBlock, "body"));
  RecordingSession recorder;
  router_.dispatch(recorder.session(),
                   request("sync_apply_commit", {{"commit", commit}, {"body_b64", "Ym9keQ=="}})
                       .dump());
  EXPECT_EQ(peer_->budget->usage().buffered_bytes, 4u);
  EXPECT_TRUE(recorder.texts().empty());
  release.set_value();
  EXPECT_EQ(recorder.wait_reply()["status"], "ok");
  EXPECT_TRUE(qel::test::eventually([&] { return peer_->budget->usage().buffered_bytes == 0; }));
}

// A body that is not standard base64 is refused at its first bad
// character rather than stored as other bytes; one that decodes to nothing
// says so.
TEST_F(SyncHandlerErrors, BodyThatIsNotBase64OrDecodesToNothingIsAnInvalidPayload) {
  const json commit = storage::commit_to_json(peer_commit(kBlock, "body"));
  const struct {
    const char* body_b64;
    json details;
  } cases[] = {
      {"====", {{"offset", 0},
                {"reason", "body_b64 is not standard base64: '=' at offset 0 is not padding of "
                           "the final group"}}},
      {"!!!!", {{"offset", 0},
                {"reason", "body_b64 is not standard base64: '!' at offset 0 is outside the "
                           "alphabet"}}},
      {"eA==eA==", {{"offset", 4},
                    {"reason", "body_b64 is not standard base64: 'e' at offset 4 follows the "
                               "padding"}}},
      {"Ym9k-Q", {{"offset", 4},
                  {"reason", "body_b64 is not standard base64: '-' at offset 4 is outside the "
                             "alphabet"}}},
      {" \n", {{"reason", "body_b64 decodes to nothing"}}},
  };
  for (const char* action : {"sync_apply_commit", "sync_commit_apply"}) {
    for (const auto& c : cases) {
      const json reply = call(request(action, {{"commit", commit}, {"body_b64", c.body_b64}}));
      const Refusal got = refusal_of(reply);
      EXPECT_EQ(got.code, "INVALID_PAYLOAD") << action << " " << c.body_b64 << reply;
      EXPECT_EQ(got.details, c.details) << reply;
      EXPECT_EQ(got.block_id, nullptr) << reply;
    }
  }
  EXPECT_FALSE(data_dir_has("sync"));
  // An empty payload is no error of the handler's: the store weighs it
  // against the commit's body hash.
  const json empty = call(request("sync_apply_commit", {{"commit", commit}, {"body_b64", ""}}));
  EXPECT_EQ(refusal_of(empty).code, "BAD_CHUNK_HASH") << empty;
  EXPECT_EQ(empty["block_id"], kBlock);
}

// A commit is checked against itself before the store: its id must be the
// hash of its own canonical text and its generation must leave room for the
// writes after it. Nothing is written for a refused one, so the genuine
// commit of a forged id still applies.
TEST_F(SyncHandlerErrors, CommitsThatAreNotTheirOwnAreRefusedBeforeTheStore) {
  const storage::CommitInfo genuine = peer_commit(kBlock, "body");
  const std::string body_b64 = protocol::base64_encode(storage::Bytes{'b', 'o', 'd', 'y'});
  storage::CommitInfo forged = peer_commit(kBlock, "other");
  forged.commit_id = genuine.commit_id;
  storage::CommitInfo top = genuine;
  top.generation = UINT64_MAX;
  top.commit_id = storage::compute_commit_id(top);
  const struct {
    const char* name;
    storage::CommitInfo commit;
    std::string body_b64;
    const char* reason;
  } cases[] = {
      {"IdOfAnotherCommit", forged, protocol::base64_encode(storage::Bytes{'o', 't', 'h', 'e', 'r'}),
       "commit_id does not match the commit"},
      {"TopGeneration", top, body_b64, "generation leaves no room for later writes"},
  };
  for (const auto& c : cases) {
    for (const char* action : {"sync_apply_commit", "sync_commit_apply"}) {
      const json reply = call(request(
          action, {{"commit", storage::commit_to_json(c.commit)}, {"body_b64", c.body_b64}}));
      const Refusal got = refusal_of(reply);
      EXPECT_EQ(got.code, "INVALID_INPUT") << c.name << reply;
      EXPECT_EQ(got.details.value("reason", ""), c.reason) << c.name << reply;
      EXPECT_EQ(got.block_id, kBlock) << c.name;
    }
  }
  EXPECT_FALSE(data_dir_has("sync"));
  const json applied = call(request(
      "sync_apply_commit", {{"commit", storage::commit_to_json(genuine)}, {"body_b64", body_b64}}));
  EXPECT_EQ(applied["status"], "ok") << applied;
  EXPECT_EQ(applied["commit"]["commit_id"], genuine.commit_id);
}

// sync_head reads no "want_head_hash": it answers the block's state and the
// peer compares. The pull plan refuses a head it was not asked for.
TEST_F(SyncHandlerErrors, WantedHeadThatDiffersIsAConflictOfThePullPlan) {
  const std::string head = write(kBlock, "hello world").manifest.head_hash;
  std::string upper = head;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other = sha3_hex("", "hello");
  const struct {
    const char* action;
    json fields;
    Refusal expected;
  } cases[] = {
      {"sync_pull_plan", {{"want_head_hash", other}},
       {"CONFLICT", {{"current_head_hash", head}, {"want_head_hash", other}, {"reason", "conflict"}},
        kBlock}},
      {"sync_pull_plan", {{"want_head_hash", upper}, {"have_head_hash", head}, {"have_size", 11}},
       {"CONFLICT", {{"current_head_hash", head}, {"want_head_hash", upper}, {"reason", "conflict"}},
        kBlock}},
      {"sync_pull_plan", {{"want_head_hash", head}, {"have_head_hash", head}, {"have_size", 11}},
       {"ok", nullptr, nullptr}},
      {"sync_pull_plan", {{"want_head_hash", ""}}, {"ok", nullptr, nullptr}},
      {"sync_head", {{"want_head_hash", other}}, {"ok", nullptr, nullptr}},
  };
  for (const auto& c : cases) {
    json fields = c.fields;
    fields["block_id"] = kBlock;
    const json reply = call(request(c.action, fields));
    const Refusal got = refusal_of(reply);
    EXPECT_EQ(got.code, c.expected.code) << c.action << " " << c.fields << reply;
    EXPECT_EQ(got.details, c.expected.details) << c.action << " " << c.fields;
    EXPECT_EQ(got.block_id, c.expected.block_id) << c.action << " " << c.fields;
    if (got.code == "ok" && std::string(c.action) == "sync_head") {
      EXPECT_EQ(reply["head_hash"], head);
    }
  }
  // A block that does not exist has no head to want.
  const json missing = call(request(
      "sync_pull_plan", {{"block_id", "0000000000000001"}, {"want_head_hash", other}}));
  EXPECT_EQ(refusal_of(missing).code, "BLOCK_NOT_FOUND") << missing;
}

TEST_F(SyncHandlerErrors, ChunkRangesAndHashes) {
  std::string body(1536 * 1024, 'x');
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i % 26);
  write(kBlock, body);
  const std::string first_mib = sha3_hex("", std::string_view(body).substr(0, 1048576));
  const std::string tail = sha3_hex("", std::string_view(body).substr(1048576));
  std::string upper = tail;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const json end = static_cast<std::uint64_t>(body.size());
  const struct {
    const char* name;
    json fields;
    const char* code;
    std::uint64_t bytes;
    std::string hash;
    json details;
  } cases[] = {
      {"DefaultSizeIsOneMebibyte", json::object(), "ok", 1048576, first_mib, nullptr},
      // A size of another type is refused, not read as the default.
      {"NegativeSize", {{"size", -5}}, "INVALID_INPUT", 0, "",
       {{"reason", "size must be an unsigned integer"}, {"field", "size"}}},
      {"SizeAsText", {{"size", "512"}}, "INVALID_INPUT", 0, "",
       {{"reason", "size must be an unsigned integer"}, {"field", "size"}}},
      {"ShortTailWithItsHash", {{"offset", 1048576}, {"hash", tail}}, "ok", body.size() - 1048576,
       tail, nullptr},
      {"OffsetAtTheEnd", {{"offset", end}}, "ok", 0, sha3_hex("", ""), nullptr},
      {"OffsetPastTheEnd", {{"offset", end.get<std::uint64_t>() + 1}}, "INVALID_INPUT", 0, "",
       {{"reason", "invalid input"}}},
      {"WrongHash", {{"offset", 1048576}, {"hash", first_mib}}, "BAD_CHUNK_HASH", 0, "",
       {{"expected", first_mib}, {"actual", tail}, {"reason", "bad chunk hash"}}},
      {"HashInUpperCase", {{"offset", 1048576}, {"hash", upper}}, "BAD_CHUNK_HASH", 0, "",
       {{"expected", upper}, {"actual", tail}, {"reason", "bad chunk hash"}}},
  };
  for (const auto& c : cases) {
    json fields = c.fields;
    fields["block_id"] = kBlock;
    const json reply = call(request("sync_get_chunk", fields));
    const Refusal got = refusal_of(reply);
    EXPECT_EQ(got.code, c.code) << c.name << " " << reply.dump().substr(0, 300);
    if (got.code != "ok") {
      EXPECT_EQ(got.details, c.details) << c.name;
      EXPECT_EQ(got.block_id, kBlock) << c.name;
      continue;
    }
    EXPECT_EQ(reply["bytes"], c.bytes) << c.name;
    EXPECT_EQ(reply["hash"], c.hash) << c.name;
    EXPECT_EQ(reply["block_size"], body.size()) << c.name;
    EXPECT_EQ(protocol::base64_decode(reply["content_b64"].get<std::string>()).bytes.size(), c.bytes)
        << c.name;
  }
  const json bad_id = call(request("sync_get_chunk", {{"block_id", "A1B2C3D4E5F60718"}}));
  EXPECT_EQ(refusal_of(bad_id).code, "BLOCK_ID_INVALID");
  EXPECT_EQ(refusal_of(bad_id).block_id, "A1B2C3D4E5F60718");
  const json missing = call(request("sync_get_chunk", {{"block_id", "0000000000000001"}}));
  EXPECT_EQ(refusal_of(missing).code, "BLOCK_NOT_FOUND") << missing;
}

// A chunk of a stored block whose body cannot be opened (no descriptor
// left) is an I/O error, never BLOCK_NOT_FOUND: the peer would take the
// block for missing.
TEST_F(SyncHandlerErrors, ChunkOfAnUnreadableBodyIsAnIoError) {
  write(kBlock, "stored");
  faults_.fail(storage::block_body_path(storage_.blocks_dir, kBlock),
               storage::test::ReadFaults::At::open, EMFILE);
  test::StderrCapture err;
  const json failed = call(request("sync_get_chunk", {{"block_id", kBlock}}));
  EXPECT_EQ(refusal_of(failed).code, "IO_ERROR") << failed;
  EXPECT_NE(err.wait_for("Too many open files").find("block_store: read"), std::string::npos);
  faults_.clear();
  EXPECT_EQ(refusal_of(call(request("sync_get_chunk", {{"block_id", kBlock}}))).code, "ok");
}

// Replies that grow with the store are never built past the limit: the
// answer names the limit instead, and the part that does fit still answers.
TEST_F(SyncHandlerErrors, RepliesPastTheMessageLimitAreRefusedNamingIt) {
  constexpr std::size_t kLimit = 8192;
  for (int i = 0; i < 16; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "ab%014x", i);
    write(id, "block " + std::to_string(i));
  }
  write("cd00000000000001", "alone");

  SyncComparisons comparisons(*store_, nullptr, kLimit);
  const auto compare = [&](const char* prefix) {
    return reply_of([&](auto session) {
      comparisons.handle_sync_compare_folder(session, request("sync_compare_folder",
                                                              {{"prefix", prefix}}));
    });
  };
  const json crowded = compare("AB");
  EXPECT_EQ(refusal_of(crowded).code, "PAYLOAD_TOO_LARGE") << crowded;
  EXPECT_EQ(refusal_of(crowded).details,
            json({{"reason", kTooLargeReason}, {"limit_bytes", kLimit}, {"prefix", "ab"}}));
  EXPECT_EQ(crowded["action"], "sync_compare_folder");
  const json alone = compare("cd");
  EXPECT_EQ(alone["status"], "ok") << alone;
  EXPECT_EQ(alone["local"]["blocks"].size(), 1u);
  // Unlimited, the crowded folder is listed whole, well past the limit.
  const json whole = store_->do_folder_summary("ab");
  EXPECT_EQ(whole["blocks"].size(), 16u);
  EXPECT_GT(whole.dump().size(), kLimit);

  // Chunks: 3072 bytes of base64 and the other keys fit in 8 KiB.
  write(kBlock, std::string(4000, 'c'));
  SyncBlockReads reads(*store_, kLimit);
  const auto chunk = [&](json fields) {
    fields["block_id"] = kBlock;
    return reply_of([&](auto session) {
      reads.handle_sync_get_chunk(session, request("sync_get_chunk", fields));
    });
  };
  const json whole_block = chunk(json::object());
  EXPECT_EQ(refusal_of(whole_block).code, "PAYLOAD_TOO_LARGE") << whole_block;
  EXPECT_EQ(refusal_of(whole_block).details, json({{"reason", kTooLargeReason},
                                                  {"limit_bytes", kLimit},
                                                  {"max_chunk_bytes", 3072}}));
  const json fitting = chunk({{"size", 3072}});
  EXPECT_EQ(fitting["bytes"], 3072) << fitting.dump().substr(0, 300);
  EXPECT_LE(fitting.dump().size(), kLimit);
  EXPECT_EQ(chunk({{"offset", 4000 - 3072}})["bytes"], 3072);

  // Journal reads: a quorum file longer than the limit is not read.
  const std::string commit_id(64, 'a');
  const std::filesystem::path acks = std::filesystem::path(storage_.data_dir) / "sync/quorum_acks";
  std::filesystem::create_directories(acks);
  std::ofstream(acks / (commit_id + ".json"))
      << json({{"peers", std::vector<std::string>(1000, "node-x")}}).dump();
  SyncJournal journal(storage_, "node-b", *store_, kLimit);
  const json status = reply_of([&](auto session) {
    journal.handle_sync_commit_status(session, request("sync_commit_status",
                                                       {{"commit_id", commit_id}}));
  });
  EXPECT_EQ(refusal_of(status).code, "PAYLOAD_TOO_LARGE") << status;
  EXPECT_EQ(refusal_of(status).details, json({{"reason", kTooLargeReason}, {"limit_bytes", kLimit}}));
  // The outbox holds the 18 local writes' records: a page of all of them
  // does not fit, and the refusal says how many would.
  const json pulled = reply_of([&](auto session) {
    journal.handle_sync_outbox_pull(session, request("sync_outbox_pull"));
  });
  const Refusal page = refusal_of(pulled);
  ASSERT_EQ(page.code, "PAYLOAD_TOO_LARGE") << pulled;
  const std::uint64_t fit = page.details.value("records_that_fit", std::uint64_t{0});
  EXPECT_GT(fit, 0u);
  EXPECT_LT(fit, 18u);
  const json smaller = reply_of([&](auto session) {
    journal.handle_sync_outbox_pull(session, request("sync_outbox_pull", {{"limit", fit}}));
  });
  EXPECT_EQ(smaller["returned"], fit) << smaller.dump().substr(0, 300);
  EXPECT_LE(smaller.dump().size(), kLimit);
}

}  // namespace
}  // namespace qel::business
