// Relay items of write batches, the item-by-item validation and the items a
// batch answer refuses one by one.

#include "business/write_item_validation.h"

#include <future>

#include <gtest/gtest.h>

#include "relay/relay_client.h"
#include "tests/business/handler_config.h"
#include "tests/business/io_loop.h"
#include "tests/storage/temp_dir.h"
#include "tests/support/relay_double.h"
#include "tests/support/test_certificates.h"

namespace qel::business {
namespace {

using nlohmann::json;
using qel::test::ScriptedAnswer;

// Checks how write items are put to the relay and how its verdicts are read back. Two tables cover
// the parts that need no connection: building one relay item, and picking refused ids out of an
// answer. The fixture then runs validate_write_items against a scripted relay double in both
// modes, one request per item or a single request for the whole batch. Results arrive through a
// callback, which the fixture's helper turns into a blocking call.
TEST(RelayWriteItem, AuthKindProfileAndBillingThatCannotReplaceTheItem) {
  struct Case {
    const char* name;
    std::string auth_kind;
    std::string crypto_profile;
    json billing;
    json expected;
  };
  const json base = {{"id", "i1"}, {"block_id", "b1"}, {"nonce_id", "n1"}, {"signature", "s1"}};
  auto with = [&](json members) {
    json item = base;
    item.update(members);
    return item;
  };
  // An empty kind leaves out both auth_kind and auth, while an empty profile is filled in. In the
  // billing row the item keeps nonce n1, and billing's "other" survives only as billing_nonce_id.
  const std::vector<Case> cases = {
      {"block_sig is sent as block_validate", "block_sig", "qel-pq-v1", nullptr,
       with({{"auth_kind", "block_sig"},
             {"auth", {{"kind", "block_validate"}}},
             {"crypto_profile", "qel-pq-v1"}})},
      {"no kind, empty profile", "", "", nullptr, with({{"crypto_profile", "qel-pq-v1"}})},
      {"billing adds members but never id, block, nonce or signature", "block_validate",
       "qel-pq-v1",
       {{"id", "forged"},
        {"block_id", "other"},
        {"nonce_id", "other"},
        {"signature", "forged"},
        {"wallet_id", "w"}},
       with({{"auth_kind", "block_validate"},
             {"auth", {{"kind", "block_validate"}}},
             {"crypto_profile", "qel-pq-v1"},
             {"op", "write"},
             {"wallet_id", "w"},
             {"billing_nonce_id", "other"},
             {"relay_amount", "0.000000000"},
             {"blocks_count", 1}})},
  };
  // Whole objects are compared, so an unexpected extra member fails a row just as a missing one
  // does.
  for (const auto& c : cases) {
    EXPECT_EQ(make_relay_write_item("i1", "b1", "n1", "s1", c.billing, c.auth_kind,
                                    c.crypto_profile),
              c.expected)
        << c.name;
  }
}

TEST(RelayRefusedItems, OnlyElementsWithAnIdAndAFalseVerdict) {
  struct Case {
    const char* name;
    json data;
    std::set<std::string> refused;
  };
  // Only a boolean false refuses, and only under a string id: 0, "false" and id 1 have no effect.
  // Either flag is enough by itself. The fallback row has a number where the list would be, the
  // shape sequential validation itself returns, and must give an empty set.
  const std::vector<Case> cases = {
      {"all accepted", json::parse(R"({"items":[{"id":"a","ok":true,"valid":true}]})"), {}},
      {"ok false", json::parse(R"({"items":[{"id":"a","ok":false},{"id":"b","ok":true}]})"), {"a"}},
      {"valid false", json::parse(R"({"items":[{"id":"a","ok":true,"valid":false}]})"), {"a"}},
      {"no id", json::parse(R"({"items":[{"ok":false}]})"), {}},
      {"numeric id", json::parse(R"({"items":[{"id":1,"ok":false}]})"), {}},
      {"not a boolean", json::parse(R"({"items":[{"id":"a","ok":0,"valid":"false"}]})"), {}},
      {"fallback answer", json::parse(R"({"fallback":"single_validate","items":3})"), {}},
      {"not an object", json::array(), {}},
      {"null", nullptr, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_refused_item_ids(c.data), c.refused) << c.name;
}

class ValidateWriteItems : public ::testing::Test {
 protected:
  void SetUp() override {
    RelayConfig config;
    // The relay has to start first, because the client is built from the config this call
    // receives.
    ASSERT_EQ(test::start_approving_relay(relay_, dir_, config), "");
    client_ = std::make_unique<relay::RelayClient>(loop_.io, config, nullptr, nullptr);
  }
  // Runs before the members are destroyed, so the loop has been stopped by the time the client
  // goes.
  void TearDown() override { loop_.stop(); }

  relay::RelayResult validate(bool batch_mode, json body) {
    // The callback refers to this local promise, which stays alive because get() blocks until the
    // result is set. Call this from the test thread: waiting on the loop's own thread would hold
    // up the answer.
    std::promise<relay::RelayResult> done;
    validate_write_items(*client_, batch_mode, std::move(body),
                         [&done](relay::RelayResult result) { done.set_value(std::move(result)); });
    return done.get_future().get();
  }

  static json items(int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i) list.push_back({{"id", "i" + std::to_string(i)}});
    return list;
  }

  storage::test::TempDir dir_;
  std::unique_ptr<qel::test::RelayDouble> relay_;
  test::IoLoop loop_;
  std::unique_ptr<relay::RelayClient> client_;
};

TEST_F(ValidateWriteItems, SequentialStopsAtTheFirstRefusal) {
  relay_->script("/block/validate", ScriptedAnswer::json(200, {{"ok", true}}));
  // Scripted answers are used in order: i0 is accepted, i1 is refused, and i2 is never sent, hence
  // two requests for three items.
  relay_->script("/block/validate", ScriptedAnswer::error(403, "SIGNATURE_INVALID", "bad"));
  const auto result = validate(false, {{"protocol", "v3"}, {"items", items(3)}});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_code, "SIGNATURE_INVALID");
  EXPECT_EQ(result.http_status, 403);
  EXPECT_EQ(relay_->requests_to("/block/validate").size(), 2u);
}

TEST_F(ValidateWriteItems, SequentialAcceptsAllAndFillsTheProtocol) {
  json list = items(3);
  // The middle item brings its own protocol, which must win over the body's v3; the other items
  // have none and take v3.
  list[1]["protocol"] = "v2";
  const auto result = validate(false, {{"protocol", "v3"}, {"items", list}});
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.http_status, 200);
  EXPECT_EQ(result.data, json({{"fallback", "single_validate"}, {"items", 3}}));
  const auto sent = relay_->requests_to("/block/validate");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].json["protocol"], "v3");
  EXPECT_EQ(sent[1].json["protocol"], "v2");
  EXPECT_TRUE(relay_->requests_to("/batch/block/validate").empty());
}

TEST_F(ValidateWriteItems, SequentialWithoutItemsAnswersBeforeReturning) {
  bool called = false;
  // Called directly, without the helper, since waiting on a future would hide whether the callback
  // ran before the return.
  validate_write_items(*client_, false, {{"protocol", "v3"}, {"items", json::array()}},
                       [&called](relay::RelayResult result) {
                         called = true;
                         // No fallback member here, unlike the answer for a list that has items.
                         EXPECT_EQ(result.data, json({{"items", 0}}));
                       });
  EXPECT_TRUE(called);
  EXPECT_TRUE(relay_->requests().empty());
}

TEST_F(ValidateWriteItems, BatchModeMakesOneCallEvenWithoutItems) {
  // The same empty list that costs sequential mode no request still costs batch mode one.
  const auto result = validate(true, {{"protocol", "v3"}, {"items", json::array()}});
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(relay_->requests_to("/batch/block/validate").size(), 1u);
  EXPECT_TRUE(relay_->requests_to("/block/validate").empty());
}

}  // namespace
}  // namespace qel::business
