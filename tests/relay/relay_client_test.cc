/*
 * Drives a real RelayClient over loopback sockets against an in-process relay double and compares
 * three views of each call: the result handed to the callback, the requests and connections the
 * relay saw, and the client's counters and log records. The fixture builds the client on the first
 * client() call from config_ and seams_, so a test sets those beforehand. Most tests then use
 * call(), which starts one request and blocks until its callback has run. The parameterised suites
 * repeat one body over a table of endpoints or answers, or with the pool or breaker in each state.
 * Tests of queued, dropped or held requests script the relay's answers per path and count what
 * arrived there.
 */
#include "relay/relay_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <unistd.h>

#include "tests/relay/relay_client_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/socket_count.h"

namespace qel::relay {
namespace {

using nlohmann::json;
using test::ScriptedAnswer;

class RelayClientTest : public test::RelayClientFixture {};

// Names are compared with ==, so the spelling must match the one recorded. The tests use it to
// tell the two send paths apart: a pooled request carries a "Connection" field and a one-shot
// request does not.
bool has_header(const test::RecordedRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return true;
  }
  return false;
}

// The configured base ends in a slash and the call path begins with one, yet the target has a
// single slash between them: "/api/" and "/block/validate" give "/api/block/validate". The log
// record keeps the bare call path, so records stay comparable whatever base path is configured.
TEST_F(RelayClientTest, BasePathPrefixesTheTargetButNotTheLoggedPath) {
  config_.url = relay_->url("/api/");
  const RelayResult result =
      call([&](RelayCallback cb) { client().validate_block({{"block_id", "b"}}, cb); });
  EXPECT_TRUE(result.ok) << result.error_code << " " << result.error_message;
  ASSERT_EQ(relay_->requests().size(), 1u);
  EXPECT_EQ(relay_->requests()[0].target, "/api/block/validate");
  const auto records = relay_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["path"], "/block/validate");
  EXPECT_EQ(records[0]["host"], "127.0.0.1");
  EXPECT_EQ(records[0]["method"], "POST");
  EXPECT_EQ(records[0]["ok"], true);
  EXPECT_EQ(records[0]["http_status"], 200);
  EXPECT_EQ(records[0]["source"], "storage_runtime");
  EXPECT_EQ(records[0]["schema_version"], 1);
  EXPECT_FALSE(records[0].contains("error_code"));
  EXPECT_FALSE(records[0].contains("error_message"));
  // Integer division drops the milliseconds: a ts_ms of 1999 goes with a ts of 1.
  EXPECT_EQ(records[0]["ts"].get<std::int64_t>(), records[0]["ts_ms"].get<std::int64_t>() / 1000);
}

// One row of the endpoint table: the call to make, and the verb, path and body presence the relay
// must see for it.
struct EndpointCase {
  const char* name;
  // Takes the client as an argument because the table is built before any fixture, and so any
  // client, exists. The wrapper also evens out the signatures, as some calls take a body and
  // others only a callback.
  std::function<void(RelayClient&, RelayCallback)> call;
  const char* method;
  const char* path;
  bool has_body;
};

class RelayEndpointTest : public test::RelayClientFixture,
                          public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(RelayEndpointTest, UsesItsVerbAndPath) {
  const EndpointCase& c = GetParam();
  const RelayResult result = call([&](RelayCallback cb) { c.call(client(), cb); });
  EXPECT_TRUE(result.ok) << result.error_code << " " << result.error_message;
  EXPECT_TRUE(result.data.is_object());
  const auto requests = relay_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, c.method);
  EXPECT_EQ(requests[0].target, c.path);
  // Comparing the two booleans checks both directions: a GET row must arrive with an empty body, a
  // POST row with a non-empty one.
  EXPECT_EQ(requests[0].body.empty(), !c.has_body);
}

// The JSON library reads this nested list as the object {"k": "v"}, not as an array. It sits at
// namespace scope so that the lambdas in the table can use it without capturing anything.
const json kBody = {{"k", "v"}};

// The last argument turns each row's name into the test's suffix, as in
// Calls/RelayEndpointTest.UsesItsVerbAndPath/Settings. GoogleTest needs these names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Calls, RelayEndpointTest,
    ::testing::Values(
        EndpointCase{"ValidateBlock", [](RelayClient& c, RelayCallback cb) { c.validate_block(kBody, cb); },
                     "POST", "/block/validate", true},
        EndpointCase{"VerifyNonce", [](RelayClient& c, RelayCallback cb) { c.verify_nonce(kBody, cb); },
                     "POST", "/wallet/nonce/verify", true},
        EndpointCase{"ValidateBatch",
                     [](RelayClient& c, RelayCallback cb) { c.validate_batch(kBody, cb); }, "POST",
                     "/batch/block/validate", true},
        EndpointCase{"Settings", [](RelayClient& c, RelayCallback cb) { c.get_network_settings(cb); },
                     "GET", "/network/settings", false},
        EndpointCase{"SystemState", [](RelayClient& c, RelayCallback cb) { c.get_system_state(cb); },
                     "GET", "/network/system/state", false},
        EndpointCase{"Blocklist", [](RelayClient& c, RelayCallback cb) { c.get_blocklist(cb); },
                     "GET", "/network/blocklist", false},
        EndpointCase{"KeepAlive", [](RelayClient& c, RelayCallback cb) { c.send_keep_alive(kBody, cb); },
                     "POST", "/host/keep-alive", true},
        EndpointCase{"PullEvents", [](RelayClient& c, RelayCallback cb) { c.pull_events(kBody, cb); },
                     "POST", "/network/relay/events/pull", true},
        EndpointCase{"Heartbeat", [](RelayClient& c, RelayCallback cb) { c.send_heartbeat(kBody, cb); },
                     "POST", "/network/node/heartbeat", true}),
    [](const auto& info) { return std::string(info.param.name); });

// One scripted answer and the result it must produce. The code is empty for a success, and the
// status is the relay's own, passed on for failures too.
struct AnswerCase {
  const char* name;
  ScriptedAnswer answer;
  bool ok;
  std::string code;
  int status;
};

class RelayAnswerTest : public test::RelayClientFixture,
                        public ::testing::WithParamInterface<AnswerCase> {};

// HTTP answers of any kind end the call at once: only transport failures
// are retried.
TEST_P(RelayAnswerTest, ClassifiesWithoutRetrying) {
  const AnswerCase& c = GetParam();
  relay_->script("/network/settings", c.answer);
  const RelayResult result = call([&](RelayCallback cb) { client().get_network_settings(cb); });
  EXPECT_EQ(result.ok, c.ok);
  EXPECT_EQ(result.error_code, c.code);
  EXPECT_EQ(result.http_status, c.status);
  // No recorded retry wait and a single request together show that the answer, even a 503, ended
  // the call at its first attempt.
  EXPECT_TRUE(retry_attempts().empty());
  EXPECT_EQ(relay_->requests().size(), 1u);
  // Both error counters go up once for a failed call and stay at 0 for a good one, and a 204 or
  // 304 counts as good.
  EXPECT_EQ(metrics_.relay_errors.load(), c.ok ? 0u : 1u);
  EXPECT_EQ(metrics_.relay_error_count.load(), c.ok ? 0u : 1u);
}

// Takes the body as it stands, so the table can hold an empty body or text that is not JSON.
ScriptedAnswer raw(int status, std::string body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// An empty body passes with 204 and 304, but a 200 whose body is not JSON fails as
// INVALID_RESPONSE while keeping its status. An error with a code of its own passes that code on,
// as with BUSY; an error given as a bare string has none and falls back to RELAY_ERROR.
INSTANTIATE_TEST_SUITE_P(
    Answers, RelayAnswerTest,
    ::testing::Values(
        AnswerCase{"Ok", ScriptedAnswer::json(200, {{"a", 1}}), true, "", 200},
        AnswerCase{"NoContent", raw(204, ""), true, "", 204},
        AnswerCase{"NotModified", raw(304, ""), true, "", 304},
        AnswerCase{"NonJson", raw(200, "<html/>"), false, "INVALID_RESPONSE", 200},
        AnswerCase{"Unavailable503", ScriptedAnswer::error(503, "BUSY", "later"), false, "BUSY", 503},
        AnswerCase{"ErrorString", ScriptedAnswer::json(400, {{"error", "bad"}}), false,
                   "RELAY_ERROR", 400}),
    [](const auto& info) { return std::string(info.param.name); });

// With the relay stopped, each attempt fails at the connect step. One first attempt and three
// retries make the 4 counted calls, while the log gets a single record for the whole call.
TEST_F(RelayClientTest, UnreachableRelayIsRetriedOnTheSchedule) {
  relay_->stop();
  const RelayResult result = call([&](RelayCallback cb) { client().get_blocklist(cb); });
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_code, "NETWORK_ERROR");
  // rfind with position 0 tests for a prefix. The rest of the message is the system's own error
  // text, which differs between platforms.
  EXPECT_EQ(result.error_message.rfind("connect: ", 0), 0u) << result.error_message;
  EXPECT_EQ(result.http_status, 0);
  EXPECT_EQ(retry_attempts(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(metrics_.relay_calls.load(), 4u);
  EXPECT_EQ(metrics_.relay_request_count.load(), 4u);
  const auto records = relay_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["error_code"], "NETWORK_ERROR");
  EXPECT_EQ(records[0]["ok"], false);
}

TEST_F(RelayClientTest, RetryWaitEndingInErrorAbortsTheCall) {
  relay_->stop();
  // Cancelling the timer completes its pending wait with operation_aborted instead of a normal
  // expiry, which is how the test makes a retry wait end in an error.
  seams_.retry_wait_armed = [](boost::asio::steady_timer& timer) { timer.cancel(); };
  const RelayResult result = call([&](RelayCallback cb) { client().get_blocklist(cb); });
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_code, "RETRY_ABORTED");
  // The expected text is taken from Boost.Asio rather than spelled out, since the wording depends
  // on the platform.
  EXPECT_EQ(result.error_message, boost::asio::error::make_error_code(
                                      boost::asio::error::operation_aborted).message());
  EXPECT_EQ(result.http_status, 0);
  EXPECT_TRUE(result.data.is_null());
  // The first attempt only: the aborted wait starts no other.
  EXPECT_EQ(retry_attempts(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(metrics_.relay_calls.load(), 1u);
}

// Uses no fixture, because the fixture replaces retry_delay with a 1 ms one. The default wait is
// 500 ms times the attempt number, so three retries wait 500 + 1000 + 1500 = 3000 ms in all.
TEST(RelayClientSeamsTest, DefaultRetryWaitsAre500MsSteps) {
  const RelayClientSeams seams;
  EXPECT_EQ(seams.retry_delay(1), std::chrono::milliseconds(500));
  EXPECT_EQ(seams.retry_delay(2), std::chrono::milliseconds(1000));
  EXPECT_EQ(seams.retry_delay(3), std::chrono::milliseconds(1500));
}

TEST_F(RelayClientTest, CallWithoutRetriesIsNotRetried) {
  relay_->stop();
  const RelayResult result = call([&](RelayCallback cb) {
    // The arguments after the path are the timeout in milliseconds and the number of retries. With
    // 0 retries the first transport failure is final and no wait is armed.
    client().do_get("/network/settings", 1000, 0, cb);
  });
  EXPECT_EQ(result.error_code, "NETWORK_ERROR");
  EXPECT_TRUE(retry_attempts().empty());
}

// The first call leaves one kept connection in the pool, and the relay then closes it. The second
// call must recover by itself, with no retry wait, so the caller sees only a success.
TEST_F(RelayClientTest, PooledSendOnADroppedConnectionIsResentAtOnce) {
  config_.pool_size = 1;
  ASSERT_TRUE(call([&](RelayCallback cb) { client().get_network_settings(cb); }).ok);
  relay_->close_connections();
  // Waits until the relay's connections are really gone. Without this the second call could still
  // go out on a live connection and prove nothing.
  ASSERT_TRUE(relay_->wait_until_all_closed());
  const RelayResult result = call([&](RelayCallback cb) { client().get_network_settings(cb); });
  EXPECT_TRUE(result.ok) << result.error_message;
  EXPECT_TRUE(retry_attempts().empty());
  // The re-send went out as a one-shot request: no keep-alive field.
  const auto requests = relay_->requests();
  // Only a lower bound, because the check that follows concerns the last request alone, the one
  // that was answered.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_FALSE(has_header(requests.back(), "Connection"));
  // Still 1 from the first call: the one-shot re-send does not count as a new pool connection.
  EXPECT_EQ(metrics_.relay_pool_new_connection.load(), 1u);
}

// A pooled send that got no answer in time is sent once more on a fresh
// one-shot connection, before the retry budget is touched.
TEST_F(RelayClientTest, PooledSendTimingOutOnTheWireIsResentOnce) {
  config_.pool_size = 1;
  ScriptedAnswer slow = ScriptedAnswer::json(200, {{"ok", true}});
  slow.delay_ms = 5000;
  // Two slow answers are scripted, one for the pooled send and one for the re-send. Both take 5000
  // ms against a 600 ms timeout, so neither can arrive in time.
  relay_->script("/slow", slow, 2);
  // Zero retries, so a second request at the relay can only be the immediate re-send.
  const RelayResult result = call([&](RelayCallback cb) { client().do_get("/slow", 600, 0, cb); });
  EXPECT_EQ(result.error_code, "NETWORK_ERROR");
  EXPECT_EQ(result.error_message, "timeout");
  EXPECT_EQ(relay_->tcp_connections(), 2u);
  const auto sent = relay_->requests_to("/slow");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(has_header(sent[0], "Connection"));
  EXPECT_FALSE(has_header(sent[1], "Connection"));
}

// Requests whose deadline passes while they wait in the pool's queue behind
// a slow one were never sent: no fresh connection each (a backlog would
// become a burst of connections), but the timed retries, back through the
// pool, and the relay timeout at the end. The breaker learns nothing.
TEST_F(RelayClientTest, RequestsExpiringInThePoolQueueOpenNoConnection) {
  config_.pool_size = 1;
  ScriptedAnswer slow = ScriptedAnswer::json(200, {{"ok", true}});
  slow.delay_ms = 10000;
  relay_->script("/slow", slow);
  // Keeps the pool's only connection busy: the answer takes 10000 ms and the timeout is 20000 ms,
  // so the queued calls expire long before the connection is free. The callback refers to nothing
  // in the test, so it does no harm if it runs late or not at all.
  client().do_get("/slow", 20000, 0, [](RelayResult) {});
  constexpr std::size_t kQueued = 20;
  std::vector<test::ResultWaiter> waiters(kQueued);
  for (auto& waiter : waiters) client().do_get("/queued", 100, 3, waiter.callback());
  for (auto& waiter : waiters) {
    const RelayResult result = waiter.get();
    EXPECT_EQ(result.error_code, "NETWORK_ERROR");
    EXPECT_EQ(result.error_message, "timeout");
  }
  // Each queued call goes through all three of its retries: 3 * 20 = 60 waits. The calls counted
  // are the slow one plus four attempts for each queued one, 1 + 4 * 20 = 81.
  EXPECT_EQ(retry_attempts().size(), 3 * kQueued);
  EXPECT_EQ(metrics_.relay_calls.load(), 1 + 4 * kQueued);
  EXPECT_FALSE(client().is_circuit_open());
  EXPECT_TRUE(relay_->requests_to("/queued").empty());
  // The single connection and handshake belong to the slow request; the 80 expired attempts added
  // none.
  EXPECT_EQ(relay_->tcp_connections(), 1u);
  EXPECT_EQ(relay_->tls_handshakes(), 1u);
}

TEST_F(RelayClientTest, BreakerOpensAfterFailedPooledSendsAndSkipsThePool) {
  config_.pool_size = 1;
  config_.circuit_breaker_failures = 2;
  ScriptedAnswer drop;
  drop.close_without_answer = true;
  relay_->script("/network/settings", drop, 4);  // two calls: pooled send + one-shot each
  for (int i = 0; i < 2; ++i) {
    const RelayResult result = call([&](RelayCallback cb) {
      client().do_get("/network/settings", 5000, 0, cb);
    });
    EXPECT_EQ(result.error_code, "NETWORK_ERROR");
  }
  EXPECT_TRUE(client().is_circuit_open());
  // Forgets the dropped sends, so that the count below covers only the call made with the breaker
  // open. The four scripted drops are used up by then, and this call gets a normal answer.
  relay_->clear_requests();
  ASSERT_TRUE(call([&](RelayCallback cb) { client().get_network_settings(cb); }).ok);
  const auto requests = relay_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(has_header(requests[0], "Connection"));  // one-shot, not pooled
}

TEST_F(RelayClientTest, PoolDisabledSendsEveryCallOneShot) {
  config_.http_pool_enabled = false;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(call([&](RelayCallback cb) { client().get_system_state(cb); }).ok);
  }
  // Nothing is kept between calls, so each one pays for its own TLS handshake.
  EXPECT_EQ(relay_->tls_handshakes(), 2u);
  for (const auto& request : relay_->requests()) EXPECT_FALSE(has_header(request, "Connection"));
}

// Without the pool (switched off, or skipped while the breaker is open)
// every call is a one-shot connection. Behind a relay that holds its
// requests, a backlog opens no more than kMaxOneShotInFlight of them: the
// rest wait, those whose deadline passes first are answered "timeout"
// unsent, the others go out as the held ones finish. Each callback runs
// once.
class OneShotLimitTest : public test::RelayClientFixture,
                         public ::testing::WithParamInterface<bool> {};

TEST_P(OneShotLimitTest, BacklogOpensAtMostTheLimitOfConnections) {
  const bool breaker_open = GetParam();
  if (breaker_open) {
    config_.circuit_breaker_failures = 1;
    // With a threshold of 1, one reported failure opens the breaker without any traffic, so the
    // relay's connection count still starts from 0.
    client().record_pool_outcome(false);
    ASSERT_TRUE(client().is_circuit_open());
  } else {
    config_.http_pool_enabled = false;
  }
  constexpr std::size_t kLimit = RelayClient::kMaxOneShotInFlight;
  constexpr std::size_t kExpiring = 12;
  constexpr std::size_t kServedLater = 10;
  ScriptedAnswer held = ScriptedAnswer::json(200, {{"ok", true}});
  held.delay_ms = 3000;
  // The count of 0 keeps the script in force for as many requests as come, which all the held
  // calls rely on.
  relay_->script("/held", held, 0);
  relay_->script("/later", ScriptedAnswer::json(200, {{"ok", true}}), 0);

  // Counts completions apart from delivering the result, because a second set_value on a promise
  // would throw. Only the first completion sets the promise, and a repeated callback shows up as a
  // count of 2. The counter is atomic because callbacks run on the I/O threads.
  struct Call {
    std::atomic<int> completions{0};
    std::promise<RelayResult> result;
  };
  std::vector<std::unique_ptr<Call>> calls;
  auto start = [&](const std::string& path, std::uint32_t timeout_ms) {
    // Each record is allocated on its own because the callback keeps a raw pointer to it, which
    // must stay valid while the vector grows.
    calls.push_back(std::make_unique<Call>());
    Call* call = calls.back().get();
    client().do_get(path, timeout_ms, 0, [call](RelayResult result) {
      if (++call->completions == 1) call->result.set_value(std::move(result));
    });
  };
  // The order matters: the held calls take every slot, then the expiring ones and the later ones
  // have to wait. The 100 ms deadlines pass well within the 3000 ms for which the slots are held.
  for (std::size_t i = 0; i < kLimit; ++i) start("/held", 20000);
  for (std::size_t i = 0; i < kExpiring; ++i) start("/expiring", 100);
  for (std::size_t i = 0; i < kServedLater; ++i) start("/later", 20000);
  // Ties the figures together: 30 calls less 12 and 10 leaves a limit of 8, so a changed limit
  // stops the test here.
  ASSERT_EQ(calls.size(), 30u);

  // A promise gives out its future only once, so each index may be asked for a single time. The
  // loops below keep to that with the ranges 0 to 7, 8 to 19 and 20 to 29.
  auto result_of = [&](std::size_t i) {
    auto future = calls[i]->result.get_future();
    return test::wait_for(future);
  };
  // The expiring ones end while every slot is still held.
  for (std::size_t i = kLimit; i < kLimit + kExpiring; ++i) {
    const RelayResult result = result_of(i);
    EXPECT_EQ(result.error_code, "NETWORK_ERROR");
    EXPECT_EQ(result.error_message, "timeout");
  }
  EXPECT_TRUE(test::eventually([&] { return relay_->requests_to("/held").size() == kLimit; }));
  EXPECT_EQ(relay_->tcp_connections(), kLimit);
  EXPECT_TRUE(relay_->requests_to("/later").empty());

  for (std::size_t i = 0; i < kLimit; ++i) EXPECT_TRUE(result_of(i).ok);
  for (std::size_t i = kLimit + kExpiring; i < calls.size(); ++i) EXPECT_TRUE(result_of(i).ok);
  EXPECT_TRUE(relay_->requests_to("/expiring").empty());
  EXPECT_EQ(relay_->requests_to("/later").size(), kServedLater);
  // 8 held and 10 served later make 18 connections; the 12 expired calls opened none.
  EXPECT_EQ(relay_->tcp_connections(), kLimit + kServedLater);
  // Leaves time for a stray second callback to arrive before the completions are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const auto& call : calls) EXPECT_EQ(call->completions.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(PoolOffOrBreakerOpen, OneShotLimitTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? std::string("BreakerOpen")
                                             : std::string("PoolOff");
                         });

// A waiting one-shot request is taken when a slot frees. One taken at or
// past its deadline on the clock seam (its timer's handler not run yet) is
// answered "timeout" with no resolve and no connection.
class OneShotQueuePopTest : public test::RelayClientFixture,
                            public ::testing::WithParamInterface<test::QueuePopCase> {};

// Fills every slot, queues one more call, then moves the pinned clock close to that call's
// deadline. When a holder finishes and frees its slot, the reading of that clock decides whether
// the queued call is sent or answered with a timeout.
TEST_P(OneShotQueuePopTest, TakenPastItsDeadlineIsAnsweredUnsent) {
  const test::QueuePopCase& c = GetParam();
  // Must be set before the first client() call, which hands the seams to the new client.
  seams_.steady_now = clock_.seam();
  config_.http_pool_enabled = false;
  constexpr std::size_t kLimit = RelayClient::kMaxOneShotInFlight;
  ScriptedAnswer held = ScriptedAnswer::json(200, {{"ok", true}});
  held.delay_ms = 300;
  relay_->script("/held", held, 0);
  relay_->script("/queued", ScriptedAnswer::json(200, {{"ok", true}}));
  std::vector<test::ResultWaiter> holders(kLimit);
  for (auto& holder : holders) client().do_get("/held", 20000, 0, holder.callback());
  // The holders finish after about 300 ms of real time, long before a real wait of 10000 ms would
  // end. What differs between the cases is therefore the pinned clock, not the time that passes.
  constexpr std::chrono::milliseconds kTimeout{10000};
  test::ResultWaiter queued;
  client().do_get("/queued", kTimeout.count(), 0, queued.callback());
  // The clock moves only once every slot is in use at the relay, so the queued call is still
  // waiting when its deadline comes into question.
  ASSERT_TRUE(test::eventually([&] { return relay_->requests_to("/held").size() == kLimit; }));
  clock_.advance_to(kTimeout + c.from_deadline);

  for (auto& holder : holders) EXPECT_TRUE(holder.get().ok);
  const RelayResult result = queued.get();
  EXPECT_EQ(relay_->requests_to("/queued").size(), c.sent ? 1u : 0u);
  // The holders' connections, plus one only if the queued call was sent: a timeout must not cost a
  // connection.
  EXPECT_EQ(relay_->tcp_connections(), kLimit + (c.sent ? 1u : 0u));
  if (c.sent) {
    EXPECT_TRUE(result.ok) << result.error_message;
  } else {
    EXPECT_EQ(result.error_code, "NETWORK_ERROR");
    EXPECT_EQ(result.error_message, "timeout");
  }
}

INSTANTIATE_TEST_SUITE_P(Deadline, OneShotQueuePopTest, ::testing::ValuesIn(test::kQueuePopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A relay that answers at once but never lets a connection end (no
// close_notify back, no close): each one-shot socket stays open until the
// bounded TLS close gives up on it, and holds its slot until then. Many
// callers at once never have more sockets open to the relay than the
// one-shot limit (beside the pool's own), and every call is answered.
class NeverClosingRelayTest : public test::RelayClientFixture,
                              public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which builds and starts the relay from these options; a later
    // change would come too late for it.
    relay_options_.never_close = true;
    RelayClientFixture::SetUp();
  }
};

TEST_P(NeverClosingRelayTest, SocketsToTheRelayStayWithinTheLimit) {
  const bool pool_on = GetParam();
  config_.http_pool_enabled = pool_on;
  config_.pool_size = 4;
  // With the pool on the bound is 8 + 4 = 12 sockets, since one-shot and pooled connections may be
  // open together. With it off the bound is 8.
  const std::size_t limit = RelayClient::kMaxOneShotInFlight + (pool_on ? config_.pool_size : 0);
  // Past the limit, one-shot calls go about kMaxOneShotInFlight per
  // kTlsCloseBound: kept few so the test stays quick.
  constexpr int kCallers = 24;
  constexpr int kCallsEach = 2;
  std::atomic<int> answered{0};
  std::atomic<bool> sampling{true};
  // Needs no lock: the sampler alone writes it while running, and the test reads it only after the
  // join.
  std::size_t most = 0;
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most, test::count_sockets_to(::getpid(), relay_->port()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Each caller calls again as soon as it is answered; the breaker is
  // opened on the way when the pool is on, so both paths are taken.
  std::function<void(int)> call_from = [&](int left) {
    // The remaining count is captured by value because do_get returns before the answer comes,
    // when this frame is gone. The rest is captured by reference, so the test waits for all 48
    // answers before those locals go out of scope.
    client().do_get("/network/settings", 20000, 0, [&, left](RelayResult) {
      ++answered;
      if (left > 1) call_from(left - 1);
    });
  };
  for (int i = 0; i < kCallers; ++i) call_from(kCallsEach);
  if (pool_on) {
    // Reports as many failures as the threshold asks for, so the breaker can open although the
    // relay answers every request.
    for (std::uint32_t i = 0; i < config_.circuit_breaker_failures; ++i) {
      client().record_pool_outcome(false);
    }
  }
  EXPECT_TRUE(test::eventually([&] { return answered == kCallers * kCallsEach; },
                               std::chrono::seconds(30)));
  // The sampler must be told to stop before the join, or its loop would never end.
  sampling = false;
  sampler.join();
  // Shows that the sampler did see sockets; without it, a count stuck at 0 would pass the bound
  // below.
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, limit);
}

INSTANTIATE_TEST_SUITE_P(Pool, NeverClosingRelayTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? std::string("On") : std::string("Off");
                         });

// The node's stop: its I/O threads joined and its context shut down (the
// calls on the wire go with the context's handlers), the calls still
// waiting, for a one-shot slot or in a pooled connection's queue, are held
// by the client alone until drop_pending lets them go, never called.
class DropPendingTest : public test::RelayClientFixture,
                        public ::testing::WithParamInterface<bool> {};

// Follows the life of the callbacks through an object they share. After the context is shut down
// some of them must still exist, held by the client, and after drop_pending none may, with not one
// of them having been called.
TEST_P(DropPendingTest, CallsStillWaitingGoUncalled) {
  config_.http_pool_enabled = GetParam();
  ScriptedAnswer held = ScriptedAnswer::json(200, {{"ok", true}});
  held.delay_ms = 5000;
  relay_->script("/held", held, 0);
  // shutdown() is protected in Boost.Asio. The using declaration makes it public, so the test can
  // destroy the context's handlers while the context object itself lives on.
  struct Context : boost::asio::io_context {
    using boost::asio::io_context::shutdown;
  } io;
  // Keeps run() from returning before the first request gives the threads something to do.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  // A client of its own rather than the fixture's, because it must run on this context. It is
  // declared after the context and so is destroyed before it.
  RelayClient client(io, config_, &metrics_, writer_.get(), seams_);
  std::atomic<int> called{0};
  // Each callback holds a copy of this pointer, so the weak pointer expires exactly when the last
  // callback is destroyed.
  auto captured = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = captured;
  for (int i = 0; i < 20; ++i) {
    client.do_get("/held", 20000, 0, [&called, captured](RelayResult) { ++called; });
  }
  // Gives up the test's own reference; otherwise the object would outlive the callbacks and the
  // final check could not pass.
  captured.reset();
  // The number of requests that reach the relay while the rest wait. With the pool off, 8 of the
  // 20 are on the wire and 12 wait for a slot.
  const std::size_t on_the_wire =
      GetParam() ? config_.pool_size : RelayClient::kMaxOneShotInFlight;
  ASSERT_TRUE(test::eventually([&] { return relay_->requests_to("/held").size() == on_the_wire; }));
  work.reset();
  io.stop();
  for (auto& thread : threads) thread.join();
  // Comes after the joins, so no thread is still running handlers while they are destroyed. The
  // calls on the wire go here, and the check that follows shows that the waiting ones do not.
  io.shutdown();
  EXPECT_FALSE(watched.expired());
  client.drop_pending();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(called.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pool, DropPendingTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("On") : std::string("Off");
});

// The calls run one after another, yet both pool connections come into use: 2 opened and 4 reused
// account for the 6 calls.
TEST_F(RelayClientTest, PooledCallsReuseKeptConnections) {
  config_.pool_size = 2;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(call([&](RelayCallback cb) { client().get_system_state(cb); }).ok);
  }
  EXPECT_EQ(relay_->tls_handshakes(), 2u);
  EXPECT_EQ(metrics_.relay_pool_new_connection.load(), 2u);
  EXPECT_EQ(metrics_.relay_pool_reused.load(), 4u);
}

// A body the JSON library cannot serialise must still answer the caller.
TEST_F(RelayClientTest, UnserialisableBodyFailsThroughTheCallbackOnce) {
  // Shared with the callback rather than held on the stack, so that a second, late call would
  // still have a valid counter to write to.
  auto calls = std::make_shared<std::atomic<int>>(0);
  test::ResultWaiter waiter;
  auto callback = waiter.callback();
  // The byte C3 opens a two-byte UTF-8 sequence, but 28 cannot continue one, so the JSON library
  // throws when it turns this body into text. The client has to report that through the callback
  // instead of letting it escape.
  client().validate_block({{"block_id", std::string("\xC3\x28")}},
                          [calls, callback](RelayResult result) {
                            ++*calls;
                            callback(std::move(result));
                          });
  const RelayResult result = waiter.get();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_code, "INVALID_REQUEST");
  EXPECT_EQ(result.http_status, 0);
  // Gives a second callback time to show itself before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(*calls, 1);
  EXPECT_TRUE(relay_->requests().empty());
}

TEST_F(RelayClientTest, CertificateForAnotherHostIsRefused) {
  const auto other = test::make_test_certificates({"not-this-relay.example"}, {});
  test::RelayDouble impostor(test::relay_double_options(other));
  ASSERT_EQ(impostor.start(), "");
  // The client is made to accept the CA that signed this certificate, so the chain itself
  // verifies. What is left to fail is the name, which does not match the host in the URL.
  dir_.write("other-ca.pem", other.ca_pem);
  config_.url = impostor.url();
  config_.ca_bundle = dir_.file("other-ca.pem");
  const RelayResult result = call([&](RelayCallback cb) {
    client().do_get("/network/settings", 5000, 0, cb);
  });
  EXPECT_EQ(result.error_code, "NETWORK_ERROR");
  EXPECT_EQ(result.error_message.rfind("TLS handshake: ", 0), 0u) << result.error_message;
  // The refusal comes during the handshake, before any request has been written.
  EXPECT_TRUE(impostor.requests().empty());
}

TEST_F(RelayClientTest, InsecureModeWarnsOnceAtStartup) {
  config_.insecure_skip_verify = true;
  config_.relay_candidates = {relay_->url("/b"), relay_->url("/c")};
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // The start-up lines are written while the client is being built, so the construction has to
  // fall between starting and ending the capture.
  client();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Counting newlines counts lines: one warning for the whole client, although it has three URLs.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("relay_client: tls: relay.insecure_skip_verify is on"), std::string::npos);
  // One start-up line per client: the relay and each candidate.
  EXPECT_NE(out.find("relay_client: 127.0.0.1:" + std::to_string(relay_->port()) + "/b\n"),
            std::string::npos);
  EXPECT_EQ(client().fallback_count(), 2u);
  EXPECT_TRUE(call([&](RelayCallback cb) { client().get_blocklist(cb); }).ok);
}

// The bundle is loaded in the constructor, so a wrong path shows up at start-up and not at the
// first call. The exception leaves client_ empty, and TearDown has only the loop to stop.
TEST_F(RelayClientTest, MissingCaBundleFailsConstruction) {
  config_.ca_bundle = dir_.file("absent.pem");
  EXPECT_THROW(client(), std::runtime_error);
}

}  // namespace
}  // namespace qel::relay
