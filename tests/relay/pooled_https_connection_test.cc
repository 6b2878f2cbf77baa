/*
 * Exercises a connection that serves queued requests one after another and stays open between them
 * when the relay allows it. submit() hands over a PendingRequest and returns a future; the
 * callback fills it with the response and with delivery flags that say how the request travelled.
 * The tests compare those flags with the relay double's own counts of connections, handshakes and
 * requests, so a wrong flag and a wrong connection both show. Deadlines cover waiting and flight
 * together, and a failure must cost only the request it hits. The last suite replaces the clock to
 * hit a deadline at the moment the queue is read.
 */
#include "relay/pooled_https_connection.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/relay/relay_test_loop.h"
#include "tests/support/eventually.h"
#include "tests/support/relay_double.h"

namespace qel::relay {
namespace {

using boost::beast::http::verb;
using test::ScriptedAnswer;

// The response and the delivery flags, flattened so that a test can check them after the callback
// has returned.
struct Outcome {
  HttpsResponse response;
  // Says which connection the request went out on, not whether it succeeded: a request that fails
  // on a kept connection still has this set.
  bool reused = false;
  // Set when the request's own connection was established. If connecting fails, this and reused
  // are both false.
  bool new_connection = false;
  // Separates a deadline that passed while waiting, with nothing sent, from one that passed on the
  // wire. Both report "timeout".
  bool expired_in_queue = false;
};

class PooledConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(relay_.start(), "");
    connection_ = connect_to(relay_.port());
  }

  // Tests call this again to replace connection_ when they need another port or a clock of their
  // own.
  std::shared_ptr<PooledHttpsConnection> connect_to(
      std::uint16_t port,
      PooledHttpsConnection::Clock clock = std::chrono::steady_clock::now) {
    return std::make_shared<PooledHttpsConnection>(loop_.io, tls_, "127.0.0.1", port,
                                                   std::move(clock));
  }

  std::future<Outcome> submit(const std::string& target, std::uint32_t timeout_ms = 5000,
                              verb method = verb::get) {
    // Shared with the callback because submit() returns long before the answer comes. A second
    // delivery would make set_value throw, so the promise also guards against double answers.
    auto done = std::make_shared<std::promise<Outcome>>();
    PooledHttpsConnection::PendingRequest request;
    request.verb = method;
    request.target = target;
    request.timeout_ms = timeout_ms;
    request.callback = [done](HttpsResponse response, PooledHttpsConnection::Delivery delivery) {
      done->set_value(Outcome{std::move(response), delivery.reused, delivery.new_connection,
                              delivery.expired_in_queue});
    };
    connection_->submit(std::move(request));
    return done->get_future();
  }

  // Submits and waits. Use submit() directly when a second request has to queue behind the first.
  Outcome run(const std::string& target, std::uint32_t timeout_ms = 5000) {
    auto future = submit(target, timeout_ms);
    return test::wait_for(future);
  }

  // A clock a test may read deadlines on: declared first, it outlives the
  // connection and the threads that read it.
  test::PinnedClock clock_;
  test::RelayDouble relay_;
  test::ClientLoop loop_;
  boost::asio::ssl::context tls_ = test::trusting_client_context();
  std::shared_ptr<PooledHttpsConnection> connection_;
};

// Both requests are handed over before either is awaited. The first pays for the connection and
// the second goes out on it, hence one handshake for two answers.
TEST_F(PooledConnectionTest, QueuedRequestsShareOneHandshake) {
  auto first = submit("/network/settings");
  auto second = submit("/network/blocklist");
  const Outcome a = test::wait_for(first);
  const Outcome b = test::wait_for(second);
  EXPECT_EQ(a.response.status, 200) << a.response.error;
  EXPECT_FALSE(a.reused);
  EXPECT_TRUE(a.new_connection);
  EXPECT_EQ(b.response.status, 200) << b.response.error;
  EXPECT_TRUE(b.reused);
  EXPECT_FALSE(b.new_connection);
  EXPECT_EQ(relay_.tcp_connections(), 1u);
  EXPECT_EQ(relay_.tls_handshakes(), 1u);
}

TEST_F(PooledConnectionTest, SendsKeepAliveBeforeContentLength) {
  auto future = std::make_shared<std::promise<void>>();
  PooledHttpsConnection::PendingRequest request;
  request.verb = verb::post;
  request.target = "/host/keep-alive";
  request.body = R"({"a":1})";
  request.timeout_ms = 5000;
  request.callback = [future](HttpsResponse, PooledHttpsConnection::Delivery) {
    future->set_value();
  };
  connection_->submit(std::move(request));
  auto done = future->get_future();
  test::wait_for(done);
  const auto requests = relay_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The order matters because the lists are compared element by element. {"a":1} is 7 bytes long,
  // which gives the Content-Length. The Connection header is what one-shot requests do not send.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1"},         {"User-Agent", "QEL-Storage/0.1.0"},
      {"Content-Type", "application/json"}, {"Accept", "application/json"},
      {"Connection", "keep-alive"},  {"Content-Length", "7"}};
  EXPECT_EQ(requests[0].headers, expected);
  EXPECT_EQ(requests[0].body, R"({"a":1})");
}

// A first answer and whether the connection may serve another request after it.
struct ReuseCase {
  const char* name;
  ScriptedAnswer first_answer;
  bool kept;
};

// Starts from a plain 200 with a JSON body and lets the row alter it. The parameter is a function
// pointer, so the lambdas passed in cannot capture anything.
ScriptedAnswer answer_with(void (*change)(ScriptedAnswer&)) {
  ScriptedAnswer answer = ScriptedAnswer::json(200, {{"ok", true}});
  change(answer);
  return answer;
}

class PooledReuseTest : public PooledConnectionTest,
                        public ::testing::WithParamInterface<ReuseCase> {};

// The verdict is read twice: from the second request's reused flag and from the relay's count,
// which is 1 if the connection was kept and 2 if it was replaced.
TEST_P(PooledReuseTest, KeepsTheConnectionOnlyWhenTheAnswerAllows) {
  relay_.script("/first", GetParam().first_answer);
  const Outcome first = run("/first");
  EXPECT_NE(first.response.status, 0) << first.response.error;
  EXPECT_TRUE(first.new_connection);
  const Outcome second = run("/network/settings");
  EXPECT_EQ(second.response.status, 200) << second.response.error;
  EXPECT_EQ(second.reused, GetParam().kept);
  EXPECT_EQ(relay_.tcp_connections(), GetParam().kept ? 1u : 2u);
}

// A connection can be kept only if the client knows where the answer ends. A 204 has no body by
// definition, but without a Content-Length the body runs until the stream closes, so nothing can
// follow it. An explicit close from the relay rules out reuse in the same way.
INSTANTIATE_TEST_SUITE_P(
    Answers, PooledReuseTest,
    ::testing::Values(
        ReuseCase{"ContentLength", answer_with([](ScriptedAnswer&) {}), true},
        ReuseCase{"NoContent204", answer_with([](ScriptedAnswer& a) {
                    a.status = 204;
                    a.body.clear();
                    a.omit_content_length = false;
                  }),
                  true},
        ReuseCase{"ConnectionClose",
                  answer_with([](ScriptedAnswer& a) { a.connection_close = true; }), false},
        ReuseCase{"BodyEndsWithStream",
                  answer_with([](ScriptedAnswer& a) { a.omit_content_length = true; }), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PooledConnectionTest, RelayDroppingAnIdleConnectionFailsOnlyTheNextRequest) {
  ASSERT_EQ(run("/network/settings").response.status, 200);
  relay_.close_connections();
  // Waits for the close to complete. Otherwise the next request could slip through on a connection
  // that is still open.
  ASSERT_TRUE(relay_.wait_until_all_closed());
  const Outcome failed = run("/network/settings");
  EXPECT_EQ(failed.response.status, 0);
  // Either stage may notice the closed peer first, depending on timing, so both prefixes are
  // accepted.
  EXPECT_TRUE(failed.response.error.rfind("write: ", 0) == 0 ||
              failed.response.error.rfind("read: ", 0) == 0)
      << failed.response.error;
  EXPECT_TRUE(failed.reused);
  EXPECT_FALSE(failed.new_connection);
  // The failed request is not repeated on its behalf, but it clears the dead connection away, so
  // this one dials anew and succeeds.
  const Outcome next = run("/network/settings");
  EXPECT_EQ(next.response.status, 200) << next.response.error;
  EXPECT_TRUE(next.new_connection);
}

TEST_F(PooledConnectionTest, DeadlineOnAKeptConnectionClosesIt) {
  ASSERT_EQ(run("/network/settings").response.status, 200);
  ScriptedAnswer slow = ScriptedAnswer::json(200, {{"ok", true}});
  // Far beyond the 100 ms limit below. If the connection were kept after the timeout, the late
  // answer would arrive in place of the next request's.
  slow.delay_ms = 2000;
  relay_.script("/slow", slow);
  const Outcome timed_out = run("/slow", 100);
  EXPECT_EQ(timed_out.response.error, "timeout");
  EXPECT_TRUE(timed_out.reused);
  EXPECT_FALSE(timed_out.new_connection);
  EXPECT_FALSE(timed_out.expired_in_queue);
  const Outcome next = run("/network/settings");
  EXPECT_EQ(next.response.status, 200) << next.response.error;
  EXPECT_TRUE(next.new_connection);
  EXPECT_EQ(relay_.tcp_connections(), 2u);
}

// A request's deadline counts from its hand-over: one that waits behind a
// slow request past its deadline is answered "timeout" there and never sent,
// while the one in flight and the ones after it are served as usual.
TEST_F(PooledConnectionTest, DeadlineCountsFromTheHandOver) {
  ScriptedAnswer slow = ScriptedAnswer::json(200, {{"ok", true}});
  slow.delay_ms = 1500;
  relay_.script("/slow", slow);
  // At about 200 ms the second request expires while the first still has over a second to go. The
  // third has a long limit and must be served on the same connection afterwards.
  auto first = submit("/slow", 10000);
  auto queued = submit("/queued", 200);
  auto patient = submit("/network/settings", 10000);
  const Outcome expired = test::wait_for(queued);
  EXPECT_EQ(expired.response.status, 0);
  EXPECT_EQ(expired.response.error, "timeout");
  EXPECT_FALSE(expired.reused);
  EXPECT_FALSE(expired.new_connection);
  EXPECT_TRUE(expired.expired_in_queue);
  // A wait of zero only asks whether the answer is there. It must not be, which proves that the
  // expiry was reported without waiting for the request in flight.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  const Outcome slow_one = test::wait_for(first);
  EXPECT_EQ(slow_one.response.status, 200);
  EXPECT_FALSE(slow_one.expired_in_queue);
  const Outcome served = test::wait_for(patient);
  EXPECT_EQ(served.response.status, 200) << served.response.error;
  EXPECT_TRUE(served.reused);
  EXPECT_FALSE(served.expired_in_queue);
  // Looks at the relay's side as well, since the flag alone would not prove that nothing was sent.
  EXPECT_TRUE(relay_.requests_to("/queued").empty());
  EXPECT_EQ(relay_.tcp_connections(), 1u);
}

// The time a request waited is taken from its time on the wire: queue and
// flight together stay within one timeout.
TEST_F(PooledConnectionTest, WaitInTheQueueShortensTheFlight) {
  ScriptedAnswer slow = ScriptedAnswer::json(200, {{"ok", true}});
  slow.delay_ms = 1000;
  relay_.script("/slow", slow, 2);
  auto first = submit("/slow", 10000);
  // The first answer takes about 1000 ms, leaving this request some 700 ms for an answer that
  // needs 1000. If its time started only when it was sent, 1700 ms would be enough and it would
  // succeed.
  auto second = submit("/slow", 1700);
  EXPECT_EQ(test::wait_for(first).response.status, 200);
  // Sent with what was left of its time: a timeout on the wire.
  const Outcome late = test::wait_for(second);
  EXPECT_EQ(late.response.error, "timeout");
  EXPECT_FALSE(late.expired_in_queue);
}

TEST_F(PooledConnectionTest, RefusedConnectionFailsEachRequestOnItsOwn) {
  const std::uint16_t port = relay_.port();
  relay_.stop();
  // The port was saved before the relay stopped, so this connection dials a place where nobody
  // listens.
  connection_ = connect_to(port);
  auto first = submit("/a");
  auto second = submit("/b");
  // Both must be answered. The first failure must neither take the queue down with it nor leave
  // the second request waiting.
  for (auto* future : {&first, &second}) {
    const Outcome outcome = test::wait_for(*future);
    EXPECT_EQ(outcome.response.error.rfind("connect: ", 0), 0u) << outcome.response.error;
    EXPECT_FALSE(outcome.reused);
    EXPECT_FALSE(outcome.new_connection);
    EXPECT_FALSE(outcome.expired_in_queue);
  }
}

TEST_F(PooledConnectionTest, FailedHandshakeStartsTheNextRequestFresh) {
  const auto other = test::make_test_certificates({"elsewhere.example"}, {});
  test::RelayDouble wrong_host(test::relay_double_options(other));
  ASSERT_EQ(wrong_host.start(), "");
  // With this authority trusted, only the host name is wrong. It has to be added before the first
  // request starts a handshake.
  tls_.add_certificate_authority(boost::asio::buffer(other.ca_pem));
  connection_ = connect_to(wrong_host.port());
  for (int i = 0; i < 2; ++i) {
    const Outcome outcome = run("/network/settings");
    EXPECT_EQ(outcome.response.error.rfind("TLS handshake: ", 0), 0u) << outcome.response.error;
  }
  // Two connections for two requests: a stream whose handshake failed is not tried again.
  EXPECT_EQ(wrong_host.tcp_connections(), 2u);
  EXPECT_TRUE(wrong_host.requests().empty());
}

TEST_F(PooledConnectionTest, ThrowingCallbackDoesNotStopTheQueue) {
  ::testing::internal::CaptureStderr();
  PooledHttpsConnection::PendingRequest throwing;
  throwing.target = "/network/settings";
  throwing.timeout_ms = 5000;
  throwing.callback = [](HttpsResponse, PooledHttpsConnection::Delivery) {
    throw std::runtime_error("bad handler");
  };
  connection_->submit(std::move(throwing));
  const Outcome next = run("/network/settings");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(next.response.status, 200);
  // The exception cost neither the queue nor the connection, which was opened for the throwing
  // request and is used again here.
  EXPECT_TRUE(next.reused);
  EXPECT_NE(log.find("relay_pool: callback exception: bad handler"), std::string::npos);
}

}  // namespace
}  // namespace qel::relay

namespace qel::relay {
namespace {

// The queue is read when the request ahead ends. One taken at or past its
// deadline (its timer's handler not run yet) is answered unsent, and the
// kept connection carries the next request as if nothing had happened.
class PooledQueuePopTest : public PooledConnectionTest,
                           public ::testing::WithParamInterface<test::QueuePopCase> {};

TEST_P(PooledQueuePopTest, TakenPastItsDeadlineIsAnsweredUnsent) {
  const test::QueuePopCase& c = GetParam();
  // Replaces the fixture's connection with one that reads deadlines on the pinned clock, so the
  // test decides when the queued request is due.
  connection_ = connect_to(relay_.port(), clock_.seam());
  ScriptedAnswer ahead = ScriptedAnswer::json(200, {{"ok", true}});
  ahead.delay_ms = 300;
  relay_.script("/ahead", ahead);
  relay_.script("/queued", ScriptedAnswer::json(200, {{"ok", true}}));
  relay_.script("/next", ScriptedAnswer::json(200, {{"ok", true}}));
  // Long enough in real time that the queued request's own timer does not fire during the test;
  // only the pinned clock takes it past the deadline.
  constexpr std::chrono::milliseconds kTimeout{10000};
  auto first = submit("/ahead", 20000);
  auto queued = submit("/queued", kTimeout.count());
  // The clock must move while /ahead is in flight, so that the queue is next read after the move.
  // Its 300 ms delay leaves room for that, and its 20000 ms limit keeps it from expiring as well.
  ASSERT_TRUE(test::eventually([&] { return relay_.requests_to("/ahead").size() == 1; }));
  // An offset of zero lands exactly on the queued request's deadline, which already counts as
  // expired; a negative one lands just before it.
  clock_.advance_to(kTimeout + c.from_deadline);

  EXPECT_EQ(test::wait_for(first).response.status, 200);
  const Outcome outcome = test::wait_for(queued);
  EXPECT_EQ(relay_.requests_to("/queued").size(), c.sent ? 1u : 0u);
  if (c.sent) {
    EXPECT_EQ(outcome.response.status, 200);
    EXPECT_TRUE(outcome.reused);
  } else {
    EXPECT_EQ(outcome.response.status, 0);
    EXPECT_EQ(outcome.response.error, "timeout");
    EXPECT_TRUE(outcome.expired_in_queue);
    EXPECT_FALSE(outcome.reused);
  }
  const Outcome next = run("/next", 20000);
  EXPECT_EQ(next.response.status, 200);
  EXPECT_TRUE(next.reused);
  // One connection and one handshake for the whole test, whether or not the queued request was
  // sent: an expiry in the queue must not touch the connection.
  EXPECT_EQ(relay_.tcp_connections(), 1u);
  EXPECT_EQ(relay_.tls_handshakes(), 1u);
}

// The cases come from a shared table, whose names become the test names.
INSTANTIATE_TEST_SUITE_P(Deadline, PooledQueuePopTest, ::testing::ValuesIn(test::kQueuePopCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::relay
