/*
 * Checks which relays a client asks, and in what order, when a relay refuses a call, a batch fails
 * or a topology checkpoint takes over the relay list. A test sets up config_, the scripted answers
 * and any checkpoint file, then makes calls and compares the request paths the double recorded.
 * Scripts are tied to a full path, so one base path can refuse while another gives the double's
 * default answer. Configuration edits come before the first client() call of a test.
 */
#include <gtest/gtest.h>

#include "relay/relay_client.h"
#include "tests/relay/relay_client_fixture.h"

namespace qel::relay {
namespace {

using nlohmann::json;
using test::ScriptedAnswer;

// One double serves every relay; each relay is told apart by its base path.
class RelayFallbackTest : public test::RelayClientFixture {
 protected:
  void SetUp() override {
    // The base SetUp has to run first, because the lines below already use relay_ and config_.
    RelayClientFixture::SetUp();
    config_.url = relay_->url("/primary");
    config_.relay_candidates = {relay_->url("/b"), relay_->url("/c")};
  }

  // Lists request paths in the order the double recorded them, so comparing the whole vector
  // catches a missing, an extra and a misordered request alike.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& request : relay_->requests()) out.push_back(request.target);
    return out;
  }

  // Affects only block validation under one base path: refuse("/b", "NONCE_INVALID") scripts a 403
  // for "/b/block/validate" and leaves the other relays and calls alone.
  void refuse(const std::string& relay, const std::string& code) {
    relay_->script(relay + "/block/validate", ScriptedAnswer::error(403, code, "no"));
  }
};

// One chain of refusals with the paths expected to be asked. An empty final_code means that the
// call succeeds in the end.
struct FallbackCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> refusals;  // relay, code
  std::vector<std::string> asked;
  std::string final_code;
};

class NonceFallbackOrderTest : public RelayFallbackTest,
                               public ::testing::WithParamInterface<FallbackCase> {};

// NONCE_INVALID is the one refusal that moves a validation on to the next candidate; another code
// goes straight back to the caller.
TEST_P(NonceFallbackOrderTest, WalksCandidatesOnlyWhileTheNonceIsInvalid) {
  const FallbackCase& c = GetParam();
  for (const auto& [relay, code] : c.refusals) refuse(relay, code);
  const RelayResult result =
      call([&](RelayCallback cb) { client().validate_block({{"nonce_id", "n"}}, cb); });
  EXPECT_EQ(result.error_code, c.final_code);
  EXPECT_EQ(result.ok, c.final_code.empty());
  EXPECT_EQ(targets(), c.asked);
}

// In SecondAccepts, /primary refuses with NONCE_INVALID, /b has no script and accepts, and /c is
// never asked. When all three refuse, the caller gets NONCE_INVALID after three requests.
// LowerCaseStops shows that the code is matched with its exact case.
INSTANTIATE_TEST_SUITE_P(
    Chains, NonceFallbackOrderTest,
    ::testing::Values(
        FallbackCase{"FirstAccepts", {}, {"/primary/block/validate"}, ""},
        FallbackCase{"SecondAccepts",
                     {{"/primary", "NONCE_INVALID"}},
                     {"/primary/block/validate", "/b/block/validate"},
                     ""},
        FallbackCase{"AllInvalid",
                     {{"/primary", "NONCE_INVALID"}, {"/b", "NONCE_INVALID"}, {"/c", "NONCE_INVALID"}},
                     {"/primary/block/validate", "/b/block/validate", "/c/block/validate"},
                     "NONCE_INVALID"},
        FallbackCase{"ExpiredStops", {{"/primary", "NONCE_EXPIRED"}}, {"/primary/block/validate"},
                     "NONCE_EXPIRED"},
        FallbackCase{"SignatureStops", {{"/primary", "SIGNATURE_INVALID"}},
                     {"/primary/block/validate"}, "SIGNATURE_INVALID"},
        FallbackCase{"LowerCaseStops", {{"/primary", "nonce_invalid"}}, {"/primary/block/validate"},
                     "nonce_invalid"}),
    [](const auto& info) { return std::string(info.param.name); });

// Candidates are configured and the refusal is the very code that moves a validation on, yet a
// keep-alive stays with the primary relay.
TEST_F(RelayFallbackTest, OtherCallsNeverFallBack) {
  relay_->script("/primary/host/keep-alive", ScriptedAnswer::error(403, "NONCE_INVALID", "x"));
  const RelayResult result = call([&](RelayCallback cb) { client().send_keep_alive({}, cb); });
  EXPECT_EQ(result.error_code, "NONCE_INVALID");
  EXPECT_EQ(targets(), std::vector<std::string>{"/primary/host/keep-alive"});
}

TEST_F(RelayFallbackTest, NoCandidatesPassesNonceInvalidOn) {
  config_.relay_candidates.clear();
  relay_->script("/primary/wallet/nonce/verify", ScriptedAnswer::error(403, "NONCE_INVALID", "n"));
  const RelayResult result =
      call([&](RelayCallback cb) { client().verify_nonce({{"nonce_id", "n"}}, cb); });
  EXPECT_EQ(result.error_code, "NONCE_INVALID");
  EXPECT_EQ(relay_->requests().size(), 1u);
}

// When the batch endpoint fails, the client posts the items one at a time to the single validation
// path and reports one combined success.
TEST_F(RelayFallbackTest, FailedBatchIsValidatedItemByItem) {
  config_.relay_candidates.clear();
  relay_->script("/primary/batch/block/validate", ScriptedAnswer::error(500, "RELAY_ERROR", "x"));
  // The three items cover the ways the batch's protocol is merged: the first lacks one and gets
  // "v9", the second keeps its own "v3", and the null item is sent as an object holding just the
  // protocol.
  const json batch = {{"protocol", "v9"},
                      {"items", {{{"id", "1"}}, {{"id", "2"}, {"protocol", "v3"}}, nullptr}}};
  const RelayResult result = call([&](RelayCallback cb) { client().validate_batch(batch, cb); });
  EXPECT_TRUE(result.ok) << result.error_code;
  EXPECT_EQ(result.http_status, 200);
  // The data is a summary built by the client, not a relay's answer; the null item counts too.
  EXPECT_EQ(result.data, (json{{"fallback", "single_validate"}, {"items", 3}}));
  const auto items = relay_->requests_to("/primary/block/validate");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].json, (json{{"id", "1"}, {"protocol", "v9"}}));
  EXPECT_EQ(items[1].json, (json{{"id", "2"}, {"protocol", "v3"}}));
  EXPECT_EQ(items[2].json, (json{{"protocol", "v9"}}));
  // The whole fallback counts as one batch of three, however many single requests it took.
  EXPECT_EQ(metrics_.relay_batch_count.load(), 1u);
  EXPECT_EQ(metrics_.relay_batch_size_last.load(), 3u);
}

TEST_F(RelayFallbackTest, ItemRefusalEndsTheBatchFallback) {
  config_.relay_candidates.clear();
  relay_->script("/primary/batch/block/validate", ScriptedAnswer::error(500, "RELAY_ERROR", "x"));
  // Two answers scripted for the same path are used in turn: item 1 is accepted and item 2
  // refused.
  relay_->script("/primary/block/validate", ScriptedAnswer::json(200, {{"ok", true}}));
  relay_->script("/primary/block/validate", ScriptedAnswer::error(400, "SIGNATURE_INVALID", "s"));
  const json batch = {{"items", {{{"id", "1"}}, {{"id", "2"}}, {{"id", "3"}}}}};
  const RelayResult result = call([&](RelayCallback cb) { client().validate_batch(batch, cb); });
  EXPECT_EQ(result.error_code, "SIGNATURE_INVALID");
  // The caller sees the refused item's 400, not the 500 that began the fallback. Item 3 is never
  // sent, which leaves two single requests.
  EXPECT_EQ(result.http_status, 400);
  EXPECT_EQ(relay_->requests_to("/primary/block/validate").size(), 2u);
}

// With no items there is nothing to validate singly, so the batch's own error reaches the caller
// instead of an empty success.
TEST_F(RelayFallbackTest, FailedBatchWithoutItemsIsPassedOn) {
  relay_->script("/primary/batch/block/validate", ScriptedAnswer::error(500, "BROKEN", "x"));
  const RelayResult result =
      call([&](RelayCallback cb) { client().validate_batch({{"items", json::array()}}, cb); });
  EXPECT_EQ(result.error_code, "BROKEN");
  EXPECT_EQ(metrics_.relay_batch_size_last.load(), 0u);
}

// Points the client at a checkpoint path where no file exists until a test writes one.
class RelayTopologyTest : public RelayFallbackTest {
 protected:
  void SetUp() override {
    RelayFallbackTest::SetUp();
    config_.topology_file = dir_.file("topology.json");
  }

  // Writes a checkpoint that was verified age_seconds ago by the system clock. The defaults give a
  // fresh, well-formed one, so a test changes just the part it is about.
  void write_checkpoint(const std::vector<std::string>& relays, std::int64_t age_seconds = 0,
                        const std::string& hash = std::string(64, 'c')) {
    // Starting from an explicit array keeps an empty relay list as [] in the file; a default json
    // value would be written as null.
    json candidates = json::array();
    for (const auto& relay : relays) candidates.push_back({{"url", relay_->url(relay)}});
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    dir_.write("topology.json",
               json{{"schema", "velmo.storage.relay-registry-topology.v1"},
                    {"registry_snapshot_hash", hash},
                    {"verified_at_unix", now - age_seconds},
                    {"candidates", candidates}}
                   .dump());
  }
};

TEST_F(RelayTopologyTest, CheckpointCandidatesReplaceTheConfiguredRelays) {
  write_checkpoint({"/t1", "/t2"});
  refuse("/t1", "NONCE_INVALID");
  ASSERT_TRUE(call([&](RelayCallback cb) { client().validate_block({}, cb); }).ok);
  // The blocklist call starts at /t1 again: the refusal that sent the validation on to /t2 does
  // not change where the next call begins.
  ASSERT_TRUE(call([&](RelayCallback cb) { client().get_blocklist(cb); }).ok);
  EXPECT_EQ(targets(), (std::vector<std::string>{"/t1/block/validate", "/t2/block/validate",
                                                 "/t1/network/blocklist"}));
  // Counted once per request, by the child, on the shared collector.
  EXPECT_EQ(metrics_.relay_calls.load(), 3u);
}

// A checkpoint that exists but cannot be used blocks calls outright. The client does not go back
// to the configured relays, although they would answer, and nothing is sent, counted or recorded.
TEST_F(RelayTopologyTest, UnusableCheckpointStopsEveryCall) {
  write_checkpoint({"/t1"}, 5000);
  const RelayResult result = call([&](RelayCallback cb) { client().get_network_settings(cb); });
  EXPECT_EQ(result.error_code, "RELAY_TOPOLOGY_UNAVAILABLE");
  EXPECT_EQ(result.error_message, "Relay topology checkpoint is stale or unverifiable");
  // Status 0 marks an error made by the client without any HTTP exchange.
  EXPECT_EQ(result.http_status, 0);
  EXPECT_TRUE(result.data.is_null());
  const RelayResult validation = call([&](RelayCallback cb) { client().validate_block({}, cb); });
  EXPECT_EQ(validation.error_code, "RELAY_TOPOLOGY_UNAVAILABLE");
  EXPECT_TRUE(relay_->requests().empty());
  EXPECT_EQ(metrics_.relay_calls.load(), 0u);
  EXPECT_TRUE(relay_records().empty());
}

TEST_F(RelayTopologyTest, CandidateWithAnImpossiblePortMakesTheCheckpointUnusable) {
  write_checkpoint({});
  // Schema, hash and time are all valid here, so the port alone, above the 65535 limit, makes the
  // checkpoint unusable.
  dir_.write("topology.json",
             json{{"schema", "velmo.storage.relay-registry-topology.v1"},
                  {"registry_snapshot_hash", std::string(64, 'c')},
                  {"verified_at_unix", std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()},
                  {"candidates", {{{"url", "https://127.0.0.1:99999"}}}}}
                 .dump());
  const RelayResult result = call([&](RelayCallback cb) { client().get_blocklist(cb); });
  EXPECT_EQ(result.error_code, "RELAY_TOPOLOGY_UNAVAILABLE");
  EXPECT_TRUE(relay_->requests().empty());
}

TEST_F(RelayTopologyTest, FollowsTheFileAsItChangesAndDisappears) {
  write_checkpoint({"/t1"});
  ASSERT_TRUE(call([&](RelayCallback cb) { client().get_blocklist(cb); }).ok);
  write_checkpoint({"/t2", "/t1"});  // same hash, other order: a new child
  ASSERT_TRUE(call([&](RelayCallback cb) { client().get_blocklist(cb); }).ok);
  // A broken file stops the call even though a good checkpoint was in use just before; the old
  // candidates are not kept.
  dir_.write("topology.json", "{");
  EXPECT_EQ(call([&](RelayCallback cb) { client().get_blocklist(cb); }).error_message,
            "Relay topology checkpoint is invalid");
  // Removing the file is different from breaking it: with no checkpoint the configured relays
  // apply again.
  std::filesystem::remove(dir_.file("topology.json"));
  ASSERT_TRUE(call([&](RelayCallback cb) { client().get_blocklist(cb); }).ok);
  // Four calls leave three requests, since the one made while the file was broken never reached a
  // relay.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/t1/network/blocklist", "/t2/network/blocklist",
                                                 "/primary/network/blocklist"}));
}

}  // namespace
}  // namespace qel::relay
