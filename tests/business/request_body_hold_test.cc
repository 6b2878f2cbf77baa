// The bytes of a single request's body on the connection's and the node's
// budgets: taken before the body is decoded, refused at once past either
// bound, and given back on every way the request ends.

#include "business/request_body_hold.h"

#include <gtest/gtest.h>

#include "protocol/base64.h"
#include "tests/business/handler_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/json_edits.h"

namespace qel::business {
namespace {

using nlohmann::json;
using qel::test::eventually;
using qel::test::ScriptedAnswer;
using qel::test::with;

constexpr const char* kBodyBlock = "00000000000000c1";
const std::string kSignature = "c2lnbmF0dXJl-_";

json write_of(const std::string& body) {
  return {{"action", "write"},
          {"protocol", "v3"},
          {"block_id", kBodyBlock},
          {"nonce_id", "n-1"},
          {"signature", kSignature},
          {"auth_kind", "block_sig"},
          {"data_b64",
           protocol::base64_encode(std::vector<std::uint8_t>(body.begin(), body.end()))}};
}

json signup_of(const std::string& body) {
  return {{"action", "signup"},          {"block_id", kBodyBlock},
          {"nonce_id", "n-1"},           {"key_phrase", "kp"},
          {"additional_phrase", "ap"},   {"output", body},
          {"block_protected_secret", "s"}};
}

TEST(DecodedSizeBound, CoversWhatTheDecoderCanReturn) {
  for (const std::string text : {"", "Q", "QU", "QUI", "QUJD", "QUJDRA", "QUJDRA==", "Q U J D",
                                 "!!!!QUJDRA", "QU==JD", "===="}) {
    EXPECT_GE(decoded_size_bound(text), protocol::base64_decode(text).bytes.size()) << text;
  }
  EXPECT_EQ(decoded_size_bound("QUJDRA=="), 4u);
  EXPECT_EQ(decoded_size_bound("QUJDRA"), 4u);
  EXPECT_EQ(decoded_size_bound(std::string(4000, 'A')), 3000u);
}

// One way a body-carrying request ends.
struct BodyPathCase {
  const char* name;
  json request;
  ScriptedAnswer relay_answer;   // status 0: the double's own approval
  std::string outcome;           // "ok" or the error code
  std::size_t relay_calls;
};

void PrintTo(const BodyPathCase& c, std::ostream* out) { *out << c.name; }

class BodyPaths : public test::HandlerFixture,
                  public ::testing::WithParamInterface<BodyPathCase> {};

TEST_P(BodyPaths, GiveTheBodysRoomBackAfterTheReply) {
  const BodyPathCase& c = GetParam();
  start();
  if (c.relay_answer.status != 0) relay().script("/block/validate", c.relay_answer, 0);
  const json reply = call(c.request);
  EXPECT_EQ(reply.value("status", "") == "error" ? reply["error"]["code"] : reply["status"],
            c.outcome)
      << reply;
  EXPECT_EQ(relay().requests_to("/block/validate").size(), c.relay_calls);
  // The room goes back once the completion chain lets go of the session,
  // just after the reply.
  EXPECT_TRUE(eventually([&] { return state_->budget->usage().buffered_bytes == 0; }));
  EXPECT_EQ(node_buffer_->used(), 0u);
}

ScriptedAnswer none() {
  ScriptedAnswer answer;
  answer.status = 0;
  return answer;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, BodyPaths,
    ::testing::Values(
        BodyPathCase{"write_stored", write_of("stored body"), none(), "ok", 1},
        BodyPathCase{"write_refused_by_relay", write_of("x"),
                     ScriptedAnswer::error(401, "SIGNATURE_INVALID", "bad"), "SIGNATURE_INVALID",
                     1},
        BodyPathCase{"write_refused_by_store", with(write_of("x"), "expected_size", 7), none(),
                     "CONFLICT", 1},
        BodyPathCase{"write_not_base64", with(write_of("x"), "data_b64", "!!*"), none(),
                     "INVALID_PAYLOAD", 0},
        BodyPathCase{"write_bad_signature", with(write_of("x"), "signature", "a+b="), none(),
                     "INVALID_INPUT", 0},
        BodyPathCase{"write_too_large", write_of(std::string(4097, 'z')), none(),
                     "BLOCK_TOO_LARGE", 0},
        BodyPathCase{"signup_stored", signup_of("signup body"), none(), "ok", 1},
        BodyPathCase{"signup_refused_by_relay", signup_of("x"),
                     ScriptedAnswer::error(403, "FORBIDDEN", "no"), "RELAY_REJECTED", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Which bound a second body passes.
struct BoundCase {
  const char* name;
  std::uint64_t connection;
  std::uint64_t node;
  const char* reason;
};

void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class BodyBounds : public test::HandlerFixture, public ::testing::WithParamInterface<BoundCase> {};

// While the relay thinks, the body is held and counted at its decoded size
// on both bounds; a second body past either bound is refused at once and
// never reaches the relay; once the first is answered there is room again.
TEST_P(BodyBounds, WaitingBodiesCountAndTheOneTooManyIsRefused) {
  const BoundCase& c = GetParam();
  budget_limits_.max_buffered_bytes = c.connection;
  node_buffer_ = std::make_shared<ClientBufferBudget>(c.node);
  start();
  ScriptedAnswer slow = ScriptedAnswer::json(200, {{"ok", true}, {"valid", true}});
  slow.delay_ms = 1000;
  relay().script("/block/validate", slow);
  test::RecordingSession waiting = connection();
  router_.dispatch(waiting.session(), write_of(std::string(2000, 'w')).dump());
  EXPECT_EQ(state_->budget->usage().buffered_bytes, 2000u);
  EXPECT_EQ(node_buffer_->used(), 2000u);

  for (const json& request :
       {write_of(std::string(1500, 'v')), signup_of(std::string(1500, 's'))}) {
    const json refused = call(request);
    EXPECT_EQ(refused["error"]["code"], "SERVICE_UNAVAILABLE") << refused;
    EXPECT_EQ(refused["error"]["details"], json({{"reason", c.reason}}));
    EXPECT_EQ(refused["block_id"], kBodyBlock);
  }
  EXPECT_EQ(waiting.wait_reply()["status"], "ok");
  EXPECT_TRUE(eventually([&] { return node_buffer_->used() == 0; }));
  EXPECT_EQ(relay().requests_to("/block/validate").size(), 1u);
  EXPECT_EQ(call(write_of(std::string(1500, 'v')))["status"], "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, BodyBounds,
    ::testing::Values(
        BoundCase{"connection", 3000, 1 << 20, "buffered bytes over the connection budget"},
        BoundCase{"node", 1 << 20, 3000, "buffered bytes over the node's budget"}),
    [](const auto& info) { return std::string(info.param.name); });

// A body over max_block_bytes (4096 here) can never be stored: it is
// refused BLOCK_TOO_LARGE, never sent to the relay, whatever room the
// budgets have, idle or with another body already waiting on them. Only a
// body that could be stored is refused for want of room.
struct SizeCase {
  const char* name;
  json request;
  std::uint64_t connection;  // the connection's buffered-bytes bound
  std::uint64_t node;        // the node's
  bool pressure;             // a 2000-byte body waits on both first
  std::string outcome;       // "ok" or the error code
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class BodyHoldTest : public test::HandlerFixture {};

class BodySizeOverBudgets : public test::HandlerFixture,
                            public ::testing::WithParamInterface<SizeCase> {};

TEST_P(BodySizeOverBudgets, OnlyAStorableBodyIsRefusedForWantOfRoom) {
  const SizeCase& c = GetParam();
  budget_limits_.max_buffered_bytes = c.connection;
  node_buffer_ = std::make_shared<ClientBufferBudget>(c.node);
  start();
  test::RecordingSession waiting = connection();
  if (c.pressure) {
    ScriptedAnswer slow = ScriptedAnswer::json(200, {{"ok", true}, {"valid", true}});
    slow.delay_ms = 1000;
    relay().script("/block/validate", slow);
    router_.dispatch(waiting.session(), write_of(std::string(2000, 'w')).dump());
    ASSERT_EQ(node_buffer_->used(), 2000u);
  }
  const json reply = call(c.request);
  EXPECT_EQ(reply.value("status", "") == "error" ? reply["error"]["code"] : reply["status"],
            c.outcome)
      << reply;
  if (c.pressure) {
    EXPECT_EQ(waiting.wait_reply()["status"], "ok");
  }
  const std::size_t sent = c.outcome == "ok" ? 1 : 0;
  EXPECT_EQ(relay().requests_to("/block/validate").size(), sent + (c.pressure ? 1 : 0));
  EXPECT_TRUE(eventually([&] { return node_buffer_->used() == 0; }));
}

// base64 of `size` bytes broken into lines of 76 characters: its length
// overstates what it decodes to.
json write_with_line_breaks(std::size_t size) {
  json request = write_of(std::string(size, 'n'));
  std::string text = request["data_b64"];
  for (std::size_t at = 76; at < text.size(); at += 77) text.insert(at, "\n");
  request["data_b64"] = text;
  return request;
}

constexpr std::uint64_t kRoomy = 1 << 20;

// While the relay thinks, a body sent with line breaks is counted at its
// decoded size, not at what its text's length suggests.
TEST_F(BodyHoldTest, WaitingBodyCountsItsDecodedSize) {
  start();
  ScriptedAnswer slow = ScriptedAnswer::json(200, {{"ok", true}, {"valid", true}});
  slow.delay_ms = 300;
  relay().script("/block/validate", slow);
  test::RecordingSession waiting = connection();
  router_.dispatch(waiting.session(), write_with_line_breaks(4000).dump());
  EXPECT_EQ(state_->budget->usage().buffered_bytes, 4000u);
  EXPECT_EQ(node_buffer_->used(), 4000u);
  EXPECT_EQ(waiting.wait_reply()["status"], "ok");
  EXPECT_TRUE(eventually([&] { return node_buffer_->used() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, BodySizeOverBudgets,
    ::testing::Values(
        SizeCase{"over_idle", write_of(std::string(5000, 'o')), kRoomy, kRoomy, false,
                 "BLOCK_TOO_LARGE"},
        SizeCase{"over_past_connection_bound", write_of(std::string(11000, 'o')), 8192, kRoomy,
                 false, "BLOCK_TOO_LARGE"},
        SizeCase{"over_past_node_bound", write_of(std::string(11000, 'o')), kRoomy, 8192, false,
                 "BLOCK_TOO_LARGE"},
        SizeCase{"over_connection_under_pressure", write_of(std::string(5000, 'o')), 3000,
                 kRoomy, true, "BLOCK_TOO_LARGE"},
        SizeCase{"over_node_under_pressure", write_of(std::string(5000, 'o')), kRoomy, 3000,
                 true, "BLOCK_TOO_LARGE"},
        SizeCase{"at_limit_idle", write_of(std::string(4096, 'a')), kRoomy, kRoomy, false, "ok"},
        SizeCase{"under_with_line_breaks", write_with_line_breaks(4000), kRoomy, kRoomy, false,
                 "ok"},
        // The length of a text with line breaks overstates its body: the
        // body's own size decides, against max_block_bytes and the bounds.
        SizeCase{"at_limit_with_line_breaks", write_with_line_breaks(4096), kRoomy, kRoomy,
                 false, "ok"},
        SizeCase{"over_with_line_breaks", write_with_line_breaks(4097), kRoomy, kRoomy, false,
                 "BLOCK_TOO_LARGE"},
        SizeCase{"line_breaks_fill_the_connection_exactly", write_with_line_breaks(4000), 6000,
                 kRoomy, true, "ok"},
        SizeCase{"line_breaks_fill_the_node_exactly", write_with_line_breaks(4000), kRoomy, 6000,
                 true, "ok"},
        SizeCase{"line_breaks_one_over_the_connection", write_with_line_breaks(4000), 5999,
                 kRoomy, true, "SERVICE_UNAVAILABLE"},
        SizeCase{"line_breaks_one_over_the_node", write_with_line_breaks(4000), kRoomy, 5999,
                 true, "SERVICE_UNAVAILABLE"},
        SizeCase{"under_connection_under_pressure", write_of(std::string(1500, 'u')), 3000,
                 kRoomy, true, "SERVICE_UNAVAILABLE"},
        SizeCase{"under_node_under_pressure", write_of(std::string(1500, 'u')), kRoomy, 3000,
                 true, "SERVICE_UNAVAILABLE"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::business
