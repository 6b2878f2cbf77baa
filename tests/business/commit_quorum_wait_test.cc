/*
 * Exercises waiting for enough cluster nodes to acknowledge a commit, from counting the nodes to
 * the reply a client receives. The fixture puts a real acknowledgement file under a temporary data
 * directory, starts the wait on an I/O loop and turns its callback into a value the test can
 * check. Configuration, commit and, unless the test writes it midway, the file must be in place
 * before the wait starts. The later tests send a prepared reply through the same wait and read
 * what a recording session received.
 */
#include "business/commit_quorum_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/business/io_loop.h"
#include "tests/business/recording_session.h"
#include "tests/storage/temp_dir.h"

namespace qel::business {
namespace {

using nlohmann::json;
using protocol::ErrorCode;

constexpr const char* kCommitId = "c0ffee";

// The two sections the wait reads, named as in the node's record.
struct QuorumConfig {
  StorageConfig storage;
  StorageSyncConfig storage_sync;
};

// The role is what the count of cluster nodes depends on; peers of equal role also get equal node
// ids, so these tests cannot tell such peers apart by id.
SyncPeerConfig peer(const std::string& role) {
  SyncPeerConfig p;
  p.node_id = "peer-" + role;
  p.role = role;
  return p;
}

// Members are destroyed in reverse order of declaration, so the loop goes before the commit, the
// configuration and the directory. Keep `loop_` last when adding members that its work may use.
class CommitQuorumWait : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.storage.data_dir = dir_.path().string();
    config_.storage_sync.enabled = true;
    config_.storage_sync.quorum.strict_enabled = true;
    // Short, because each test that runs into the deadline waits this long for real.
    config_.storage_sync.quorum.write_timeout_ms = 200;
    commit_.commit_id = kCommitId;
    commit_.replication_policy = "strict";
  }

  // Replaces the peer list. The local node is counted on top, so a count of 2 makes a cluster of
  // three, which needs 2 acknowledgements.
  void set_active_peers(int count) {
    config_.storage_sync.peers.clear();
    for (int i = 0; i < count; ++i) config_.storage_sync.peers.push_back(peer("active"));
  }

  void write_acks(const json& acks) {
    dir_.write_text(std::string("sync/quorum_acks/") + kCommitId + ".json", acks.dump());
  }

  // Starts a wait; `immediate` tells whether the outcome came inside the call.
  QuorumWaitOutcome run_wait(bool* immediate = nullptr) {
    // A promise can only be moved; holding it by shared pointer keeps the callback copyable and
    // the promise alive even if this function has already thrown.
    auto promise = std::make_shared<std::promise<QuorumWaitOutcome>>();
    auto future = promise->get_future();
    wait_for_commit_quorum(loop_.io, config_.storage_sync, config_.storage, commit_,
                           [promise](QuorumWaitOutcome outcome) { promise->set_value(outcome); });
    // A zero wait only looks at the state, so it must come right after the call: any delay before
    // it could let a later completion pass for an immediate one.
    if (immediate) *immediate = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    // The bound must stay above the longest write timeout used here, 10000 ms, or a slow but
    // correct wait would be reported as hung.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      throw std::runtime_error("quorum wait never completed");
    }
    return future.get();
  }

  storage::test::TempDir dir_;
  QuorumConfig config_;
  storage::CommitInfo commit_;
  test::IoLoop loop_;
};

TEST_F(CommitQuorumWait, NotApplicableCompletesInsideTheCall) {
  struct Case {
    bool sync;
    bool strict;
    std::string policy;
  };
  // Three nodes would need 2 acknowledgements and no file exists, so an immediate success can only
  // come from the switch or policy each case changes.
  set_active_peers(2);
  for (const Case& c : std::vector<Case>{{false, true, "strict"},
                                         {true, false, "strict_quorum"},
                                         {true, true, "async"},
                                         {true, true, ""}}) {
    config_.storage_sync.enabled = c.sync;
    config_.storage_sync.quorum.strict_enabled = c.strict;
    commit_.replication_policy = c.policy;
    bool immediate = false;
    const auto outcome = run_wait(&immediate);
    EXPECT_TRUE(immediate) << c.policy;
    EXPECT_TRUE(outcome.ok);
    EXPECT_FALSE(outcome.accepted);
    // The code holds this value even though `ok` is true, so it says something only once `ok` is
    // found false.
    EXPECT_EQ(outcome.code, ErrorCode::INTERNAL_ERROR);
    EXPECT_TRUE(outcome.replication.is_null());
    EXPECT_TRUE(outcome.details.is_null());
  }
}

// A standby peer does not count, leaving the local node alone with one acknowledgement required.
// The file claims 0 and an error, so the reported 1 and the `local` entry show it was not
// consulted.
TEST_F(CommitQuorumWait, ClusterOfOneSucceedsWithoutReadingTheFile) {
  write_acks({{"applied_acks", 0}, {"status", "error"}});
  config_.storage_sync.peers = {peer("standby")};
  bool immediate = false;
  const auto outcome = run_wait(&immediate);
  EXPECT_TRUE(immediate);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.replication, json::parse(R"({"policy":"strict_quorum","required_acks":1,
      "applied_acks":1,"peers":{"local":"applied"}})"));
}

TEST_F(CommitQuorumWait, ClusterSizeAndRequiredAcks) {
  struct Case {
    std::vector<std::string> roles;
    std::uint32_t minimum;
    bool two_node_requires_both;
    std::uint32_t size;
    std::uint32_t required;
  };
  // The required number is a majority, size / 2 + 1 in whole numbers: 4 nodes need 3, 5 need 3, 6
  // need 4. The configured minimum raises the size when fewer nodes are listed, as with no peers
  // and a minimum of 3. `Active` is not counted, since roles match by exact case. Two nodes need
  // both even with the flag off, because the majority of 2 is already 2.
  const std::vector<Case> cases = {
      {{}, 1, true, 1, 1},
      {{}, 0, true, 1, 1},
      {{}, 3, true, 3, 2},
      {{"active", "standby"}, 1, true, 2, 2},
      {{"active", "Active"}, 1, false, 2, 2},
      {{"active", "active"}, 1, true, 3, 2},
      {{"active", "active", "active"}, 1, true, 4, 3},
      {{"active", "active", "active", "active"}, 1, true, 5, 3},
      {{"active", "active", "active", "active", "active"}, 1, true, 6, 4},
  };
  for (const auto& c : cases) {
    config_.storage_sync.peers.clear();
    for (const auto& role : c.roles) config_.storage_sync.peers.push_back(peer(role));
    config_.storage_sync.quorum.minimum_cluster_nodes = c.minimum;
    config_.storage_sync.quorum.two_node_requires_both = c.two_node_requires_both;
    EXPECT_EQ(quorum_cluster_size(config_.storage_sync), c.size)
        << c.roles.size() << "/" << c.minimum;
    EXPECT_EQ(required_quorum_acks(config_.storage_sync), c.required)
        << c.roles.size() << "/" << c.minimum;
  }
}

TEST_F(CommitQuorumWait, QuorumAlreadyRecordedSucceedsAtTheFirstPoll) {
  set_active_peers(4);
  // Four peers and the local node make 5, so 3 acknowledgements suffice. `peers` is passed on as
  // it stands, even as an array, while `extra` is dropped from the report.
  write_acks({{"applied_acks", 3}, {"peers", json::array({"a", "b"})}, {"extra", 1}});
  bool immediate = false;
  const auto outcome = run_wait(&immediate);
  EXPECT_TRUE(immediate);
  EXPECT_TRUE(outcome.ok);
  EXPECT_FALSE(outcome.accepted);
  EXPECT_EQ(outcome.replication, json::parse(R"({"policy":"strict_quorum","required_acks":3,
      "applied_acks":3,"peers":["a","b"]})"));
}

TEST_F(CommitQuorumWait, FileWrittenDuringTheWaitEndsIt) {
  set_active_peers(1);
  // Raised far above the writer's 120 ms delay, so that the file, not the deadline, ends the wait
  // even on a slow machine.
  config_.storage_sync.quorum.write_timeout_ms = 10000;
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    write_acks({{"applied_acks", 2}, {"status", "applied_quorum"}});
  });
  bool immediate = true;
  const auto outcome = run_wait(&immediate);
  writer.join();
  EXPECT_FALSE(immediate);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.replication["applied_acks"], 2);
  // The file names no peers, and the report then carries an empty object rather than null.
  EXPECT_EQ(outcome.replication["peers"], json::object());
}

TEST_F(CommitQuorumWait, DeadlineWithoutDegradedModeIsQuorumNotReached) {
  // With no peers listed, the minimum alone makes a cluster of 3 needing 2. No file exists either,
  // and the count of 1 in the details is what is assumed without one.
  config_.storage_sync.quorum.minimum_cluster_nodes = 3;
  const auto outcome = run_wait();
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(outcome.accepted);
  EXPECT_EQ(outcome.code, ErrorCode::QUORUM_NOT_REACHED);
  EXPECT_TRUE(outcome.replication.is_null());
  EXPECT_EQ(outcome.details, json::parse(R"({"commit_id":"c0ffee","required_acks":2,
      "applied_acks":1,"retryable":true,"timeout_ms":200})"));
}

// Here the deadline yields success marked as accepted, under the policy `degraded_async`, with the
// shortfall still visible: 1 of 2 acknowledgements.
TEST_F(CommitQuorumWait, DeadlineWithDegradedModeIsAccepted) {
  set_active_peers(2);
  config_.storage_sync.quorum.allow_degraded_async = true;
  const auto without_file = run_wait();
  EXPECT_TRUE(without_file.ok);
  EXPECT_TRUE(without_file.accepted);
  EXPECT_EQ(without_file.replication, json::parse(R"({"policy":"degraded_async",
      "required_acks":2,"applied_acks":1,"pending_nodes":[]})"));

  // In these initializer lists, two plain strings become an array, while a list of pairs that
  // begin with a string becomes an object: `pending_nodes` is an array and `peers` an object.
  write_acks({{"applied_acks", 1}, {"pending_nodes", {"n2", "n3"}}, {"peers", {{"n1", "ok"}}}});
  const auto with_file = run_wait();
  EXPECT_EQ(with_file.replication["pending_nodes"], json({"n2", "n3"}));
  EXPECT_EQ(with_file.details["pending_nodes"], json({"n2", "n3"}));
  EXPECT_EQ(with_file.details["peers"], json({{"n1", "ok"}}));
}

// Both required acknowledgements are present, so the error status alone holds back success; the
// details still report the 2 that were read.
TEST_F(CommitQuorumWait, ErrorStatusPreventsSuccessUntilTheDeadline) {
  set_active_peers(1);
  write_acks({{"applied_acks", 2}, {"status", "error"}});
  const auto outcome = run_wait();
  EXPECT_EQ(outcome.code, ErrorCode::QUORUM_NOT_REACHED);
  EXPECT_EQ(outcome.details["applied_acks"], 2);
}

TEST_F(CommitQuorumWait, AckFileMembersOfOtherTypesTakeTheirDefaults) {
  struct Case {
    std::string file;
    bool reached;  // quorum of 2
  };
  // Fractions are cut off, so 2.9 counts as 2 and 1.9 as 1. A string, null or boolean count falls
  // back to the default, which is below 2, and a huge number still counts as enough. A status that
  // is not a string does not block success. A top-level array or truncated text gives no count at
  // all.
  const std::vector<Case> cases = {
      {R"({"applied_acks":2.9})", true},
      {R"({"applied_acks":1.9})", false},
      {R"({"applied_acks":"3"})", false},
      {R"({"applied_acks":null})", false},
      {R"({"applied_acks":true})", false},
      {R"({"applied_acks":1e30})", true},
      {R"({"applied_acks":-5})", false},
      {R"({"applied_acks":2,"status":7})", true},
      {R"([2])", false},
      {R"({"applied_acks":2)", false},
  };
  set_active_peers(1);
  // The file is still read once before the deadline is applied, so cases that reach the quorum
  // succeed even with no time to wait.
  config_.storage_sync.quorum.write_timeout_ms = 0;
  for (const auto& c : cases) {
    dir_.write_text(std::string("sync/quorum_acks/") + kCommitId + ".json", c.file);
    bool immediate = false;
    const auto outcome = run_wait(&immediate);
    EXPECT_TRUE(immediate) << c.file;  // a timeout of 0 never sleeps
    EXPECT_EQ(outcome.ok, c.reached) << c.file;
  }
}

TEST(QuorumAckFile, MissingOrBrokenFileReadsAsEmptyObject) {
  storage::test::TempDir dir;
  QuorumConfig config;
  config.storage.data_dir = dir.path().string();
  EXPECT_EQ(load_quorum_acks(config.storage, "absent"), json::object());
  dir.write_text("sync/quorum_acks/x.json", "not json");
  EXPECT_EQ(load_quorum_acks(config.storage, "x"), json::object());
  // This text is well-formed JSON, so the empty result comes from its nesting depth; the readable
  // `applied_acks` beside it is given up too.
  dir.write_text("sync/quorum_acks/deep.json", R"({"applied_acks":3,"peers":)" +
                                                   std::string(100000, '[') +
                                                   std::string(100000, ']') + "}");
  EXPECT_EQ(load_quorum_acks(config.storage, "deep"), json::object());
  dir.write_text("sync/quorum_acks/y.json", R"({"applied_acks":3})");
  EXPECT_EQ(load_quorum_acks(config.storage, "y"), json({{"applied_acks", 3}}));
}

// Adds a recorded client session to the fixture, so the outcome is seen as the JSON reply sent
// rather than as a struct.
class SendAfterQuorum : public CommitQuorumWait {
 protected:
  json send(const json& reply) {
    send_after_quorum(loop_.io, recorder_.request(), config_.storage_sync, config_.storage,
                      "write", "0123456789abcdef", commit_, reply);
    return recorder_.wait_reply();
  }
  test::RecordingSession recorder_;
  const json reply_ = {{"status", "ok"}, {"action", "write"}, {"bytes", 3}};
};

TEST_F(SendAfterQuorum, NoWaitSendsThePreparedReplyUnchanged) {
  config_.storage_sync.enabled = false;
  EXPECT_EQ(send(reply_), reply_);
}

TEST_F(SendAfterQuorum, QuorumAddsTheReplicationReport) {
  set_active_peers(1);
  write_acks({{"applied_acks", 2}});
  const json sent = send(reply_);
  EXPECT_EQ(sent["status"], "ok");
  EXPECT_EQ(sent["replication"]["policy"], "strict_quorum");
}

// Only the status changes from `ok` to `accepted` and the report is added; the prepared reply's
// other fields, such as `bytes`, survive.
TEST_F(SendAfterQuorum, DegradedTimeoutMarksTheReplyAccepted) {
  set_active_peers(1);
  config_.storage_sync.quorum.allow_degraded_async = true;
  const json sent = send(reply_);
  EXPECT_EQ(sent["status"], "accepted");
  EXPECT_EQ(sent["replication"]["policy"], "degraded_async");
  EXPECT_EQ(sent["bytes"], 3);
}

TEST_F(SendAfterQuorum, StrictTimeoutSendsQuorumNotReachedAndReleasesTheSession) {
  set_active_peers(1);
  // Taken before sending, as the baseline that the count must return to once the wait has dropped
  // its references.
  const long before = recorder_.session().use_count();
  const json sent = send(reply_);
  EXPECT_EQ(sent["status"], "error");
  EXPECT_EQ(sent["action"], "write");
  // The error reply is built from the action and block id passed to the call, not from the
  // prepared success reply.
  EXPECT_EQ(sent["block_id"], "0123456789abcdef");
  EXPECT_EQ(sent["error"]["code"], "QUORUM_NOT_REACHED");
  EXPECT_EQ(sent["error"]["details"]["commit_id"], kCommitId);
  EXPECT_FALSE(sent.contains("replication"));
  // The wait lets go of everything it captured once the reply is out (the
  // sink counts it written as it is recorded, holding nothing).
  for (int i = 0; i < 200 && recorder_.session().use_count() > before; ++i) {
    // The reply can be seen before the references are gone, so the count is polled for up to 200 ×
    // 5 ms, about a second, instead of being checked once.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(recorder_.session().use_count(), before);
}

}  // namespace
}  // namespace qel::business
