/*
 * Runs single HTTPS exchanges against a relay double on this machine and checks what goes over the
 * wire and what comes back. A request is built with its callback and started with run(); the
 * callback hands over an HttpsResponse, which the tests pick up through a promise. HTTP answers
 * carry a status and an empty error, while failures carry status 0 and an error that names the
 * stage, such as "connect: " or "read: ", or just "timeout". Most tests also count the calls,
 * because a deadline, a close and a late completion could each try to report again.
 */
#include "relay/https_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <unistd.h>

#include "tests/relay/relay_test_loop.h"
#include "tests/support/relay_double.h"
#include "tests/support/socket_count.h"

namespace qel::relay {
namespace {

using boost::beast::http::verb;
using test::RelayDouble;
using test::ScriptedAnswer;

// Runs one exchange and returns its outcome, checking it was delivered once.
HttpsResponse one_shot(boost::asio::io_context& io, boost::asio::ssl::context& tls,
                       const std::string& host, std::uint16_t port, verb method = verb::get,
                       const std::string& target = "/network/settings",
                       const std::string& body = "", std::uint32_t timeout_ms = 5000) {
  std::promise<HttpsResponse> done;
  auto future = done.get_future();
  // Held by shared_ptr so that a stray second call, even one after this function has returned,
  // touches a live counter. The count also keeps such a call away from the promise, which lives on
  // this stack and would throw if set twice.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Nobody here keeps the shared_ptr once run() returns, so the request has to keep itself alive
  // until it has finished.
  std::make_shared<HttpsRequest>(
      io, tls, host, port, target, body, timeout_ms,
      [&done, calls](HttpsResponse response) {
        if (++*calls == 1) done.set_value(std::move(response));
      },
      method)
      ->run();
  HttpsResponse response = test::wait_for(future);
  // Catches only a repeat that comes before this line; tests that care about later ones wait a
  // little before they count.
  EXPECT_EQ(*calls, 1);
  return response;
}

class HttpsRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(relay_.start(), ""); }

  // Port 0 stands for the fixture's own relay, whose port is known only after SetUp has started
  // it.
  HttpsResponse exchange(verb method, const std::string& target, const std::string& body,
                         std::uint32_t timeout_ms = 5000, const std::string& host = "127.0.0.1",
                         std::uint16_t port = 0) {
    return one_shot(loop_.io, tls_, host, port ? port : relay_.port(), method, target, body,
                    timeout_ms);
  }

  // Declared before the loop, so it is destroyed after it and the relay outlives the client side.
  RelayDouble relay_;
  test::ClientLoop loop_;
  boost::asio::ssl::context tls_ = test::trusting_client_context();
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request and the headers the relay must see. The expected list is a vector, so order and
// spelling count as well as content.
struct WireCase {
  const char* name;
  verb method;
  std::string body;
  Headers expected;
};

// The base fixture is not parameterized, so WithParamInterface adds GetParam() while the relay,
// loop and TLS context are inherited.
class HttpsRequestWireTest : public HttpsRequestTest,
                             public ::testing::WithParamInterface<WireCase> {};

TEST_P(HttpsRequestWireTest, SendsExactRequestLineAndHeaders) {
  const WireCase& c = GetParam();
  relay_.script("/api/network/settings", ScriptedAnswer::json(200, {{"ok", true}}));
  relay_.script("/api/block/validate", ScriptedAnswer::json(200, {{"ok", true}}));
  const std::string target =
      c.method == verb::get ? "/api/network/settings" : "/api/block/validate";
  const HttpsResponse response = exchange(c.method, target, c.body);
  ASSERT_EQ(response.status, 200) << response.error;
  const auto requests = relay_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, c.method == verb::get ? "GET" : "POST");
  EXPECT_EQ(requests[0].target, target);
  // Compares the full list, so an extra header fails the test just as a missing one does.
  EXPECT_EQ(requests[0].headers, c.expected);
  EXPECT_EQ(requests[0].body, c.body);
}

// Exactly 57 bytes long, which is where the "57" in the PostWithBody row comes from. Change the
// two together.
const std::string kBody57 = R"({"block_id":"0123456789abcdef","nonce_id":"n-1","x":"yz"})";

// A GET without a body sends no Content-Length, whereas an empty POST states 0. The Host header
// carries no port, although the relay listens on one of its own.
INSTANTIATE_TEST_SUITE_P(
    Requests, HttpsRequestWireTest,
    ::testing::Values(
        WireCase{"GetWithoutBody", verb::get, "",
                 {{"Host", "127.0.0.1"},
                  {"User-Agent", "QEL-Storage/0.1.0"},
                  {"Content-Type", "application/json"},
                  {"Accept", "application/json"}}},
        WireCase{"PostWithoutBody", verb::post, "",
                 {{"Host", "127.0.0.1"},
                  {"User-Agent", "QEL-Storage/0.1.0"},
                  {"Content-Type", "application/json"},
                  {"Accept", "application/json"},
                  {"Content-Length", "0"}}},
        WireCase{"PostWithBody", verb::post, kBody57,
                 {{"Host", "127.0.0.1"},
                  {"User-Agent", "QEL-Storage/0.1.0"},
                  {"Content-Type", "application/json"},
                  {"Accept", "application/json"},
                  {"Content-Length", "57"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The error text is kept for exchanges that broke down. A 500 was delivered in full, so callers
// must look at the status to tell it from a success.
TEST_F(HttpsRequestTest, HttpErrorStatusIsASuccessfulExchange) {
  relay_.script("/x", ScriptedAnswer::json(500, {{"code", "BOOM"}}));
  const HttpsResponse response = exchange(verb::get, "/x", "");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"code":"BOOM"})");
  EXPECT_EQ(response.error, "");
}

// This class does not reuse connections: two exchanges make two TCP connections and two
// handshakes.
TEST_F(HttpsRequestTest, EveryExchangePaysForItsOwnConnectionAndHandshake) {
  exchange(verb::get, "/network/settings", "");
  exchange(verb::get, "/network/settings", "");
  EXPECT_EQ(relay_.tcp_connections(), 2u);
  EXPECT_EQ(relay_.tls_handshakes(), 2u);
}

TEST_F(HttpsRequestTest, RefusedConnectionIsAConnectFailure) {
  // Read before stop(), so the test dials a port that was just in use and where nothing listens
  // any more.
  const std::uint16_t closed_port = relay_.port();
  relay_.stop();
  const HttpsResponse response = exchange(verb::get, "/", "", 5000, "127.0.0.1", closed_port);
  EXPECT_EQ(response.status, 0);
  // rfind with position 0 is a prefix test. The rest of the text comes from the system and may
  // differ between platforms.
  EXPECT_EQ(response.error.rfind("connect: ", 0), 0u) << response.error;
}

TEST_F(HttpsRequestTest, UnknownHostIsAResolveFailure) {
  // Not a valid host name: the resolver refuses it without asking a name
  // server, so the test sends nothing beyond this machine.
  const HttpsResponse response = exchange(verb::get, "/", "", 5000, "no such host.invalid");
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.error.rfind("resolve: ", 0), 0u) << response.error;
}

// Zero means a deadline that has already passed, not an exchange without one.
TEST_F(HttpsRequestTest, ZeroTimeoutReportsTimeoutOnce) {
  const HttpsResponse response = exchange(verb::get, "/network/settings", "", 0);
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.error, "timeout");
}

// A deadline of zero passes while the host name is still being resolved
// (through the resolver's own thread), or at the latest while connecting:
// one "timeout", and the late resolution neither answers again nor keeps the
// request alive.
TEST_F(HttpsRequestTest, DeadlineDuringNameResolutionReportsTimeoutOnce) {
  std::promise<HttpsResponse> done;
  auto future = done.get_future();
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Lets the test watch the request's lifetime without extending it. The inner block drops the
  // test's own strong reference, so what remains afterwards is held by pending work alone.
  std::weak_ptr<HttpsRequest> alive;
  {
    auto request = std::make_shared<HttpsRequest>(
        loop_.io, tls_, "localhost", relay_.port(), "/network/settings", "", 0,
        [&done, calls](HttpsResponse response) {
          if (++*calls == 1) done.set_value(std::move(response));
        },
        verb::get);
    alive = request;
    request->run();
  }
  const HttpsResponse response = test::wait_for(future);
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.error, "timeout");
  // Polls for up to 500 times 10 ms, about 5 seconds, because the resolver's thread may finish
  // well after the timeout was reported.
  for (int i = 0; i < 500 && !alive.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(alive.expired());
  EXPECT_EQ(*calls, 1);
}

TEST_F(HttpsRequestTest, DeadlineDuringReadReportsTimeout) {
  ScriptedAnswer slow = ScriptedAnswer::json(200, {{"ok", true}});
  // The answer is due after 3000 ms and the deadline after 100 ms, so the connection is up and the
  // client is waiting to read when time runs out.
  slow.delay_ms = 3000;
  relay_.script("/slow", slow);
  const HttpsResponse response = exchange(verb::get, "/slow", "", 100);
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.error, "timeout");
}

TEST_F(HttpsRequestTest, PeerClosingWithoutAnswerIsAReadFailure) {
  ScriptedAnswer drop;
  drop.close_without_answer = true;
  relay_.script("/drop", drop);
  const HttpsResponse response = exchange(verb::get, "/drop", "");
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.error.rfind("read: ", 0), 0u) << response.error;
}

// The limit is inclusive: 8388608 bytes arrive whole, and one byte more turns the exchange into a
// read failure with status 0.
TEST_F(HttpsRequestTest, BodyLimitIsEightMebibytes) {
  ScriptedAnswer largest;
  largest.body = std::string(8 * 1024 * 1024, 'x');
  relay_.script("/big", largest);
  EXPECT_EQ(exchange(verb::get, "/big", "").body.size(), largest.body.size());

  largest.body.push_back('x');
  relay_.script("/big", largest);
  const HttpsResponse response = exchange(verb::get, "/big", "");
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.error, "read: body limit exceeded");
}

TEST_F(HttpsRequestTest, ThrowingCallbackIsLoggedAndNotCalledAgain) {
  std::promise<void> called;
  auto calls = std::make_shared<std::atomic<int>>(0);
  ::testing::internal::CaptureStderr();
  auto request = std::make_shared<HttpsRequest>(
      loop_.io, tls_, "127.0.0.1", relay_.port(), "/network/settings", "", 5000,
      [&called, calls](HttpsResponse) {
        if (++*calls == 1) called.set_value();
        // Thrown after the promise is set, so the waiting test is released before the exception
        // has been caught and logged. The sleep further down gives the log line time to appear
        // before the capture ends.
        throw std::runtime_error("handler broke");
      },
      verb::get);
  request->run();
  // Taking the future after run() is fine even if the callback has already fired, since the
  // promise keeps the result.
  auto future = called.get_future();
  test::wait_for(future);
  // The close after the read and the cancelled deadline must not call again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(*calls, 1);
  EXPECT_NE(log.find("https_client: callback exception: handler broke"), std::string::npos);
}

// `closed` says the socket is gone, so it comes once and after the answer:
// at once after a failure, after the TLS close when the relay answers it,
// and after the bound when the relay never lets the connection end, with
// no socket to it left open.
struct CloseCase {
  const char* name;
  bool relay_never_closes;
  bool answered;
};

class HttpsRequestCloseTest : public ::testing::TestWithParam<CloseCase> {};

// The counters are atomic because the callbacks run on the loop's thread while this one reads
// them. Closing must be reported in every case, including the one where the exchange failed.
TEST_P(HttpsRequestCloseTest, ClosedComesOnceAfterTheAnswerWithTheSocketGone) {
  const CloseCase& c = GetParam();
  test::RelayDoubleOptions options;
  options.never_close = c.relay_never_closes;
  RelayDouble relay(options);
  ASSERT_EQ(relay.start(), "");
  ScriptedAnswer drop;
  drop.close_without_answer = true;
  // A path without a script is answered with 200, so only the failing case needs one.
  if (!c.answered) relay.script("/network/settings", drop);
  test::ClientLoop loop;
  auto tls = test::trusting_client_context();
  std::atomic<int> answers{0};
  std::atomic<int> closes{0};
  std::atomic<bool> closed_after_answer{false};
  std::promise<HttpsResponse> answered;
  std::promise<void> closed;
  std::make_shared<HttpsRequest>(
      loop.io, tls, "127.0.0.1", relay.port(), "/network/settings", "", 5000,
      [&](HttpsResponse response) {
        if (++answers == 1) answered.set_value(std::move(response));
      },
      verb::get,
      [&] {
        // Records the order at the moment of closing. Looking at the answer count later could not
        // show which of the two came first.
        closed_after_answer = answers.load() == 1;
        if (++closes == 1) closed.set_value();
      })
      ->run();
  auto response = answered.get_future();
  EXPECT_EQ(test::wait_for(response).status, c.answered ? 200 : 0);
  auto gone = closed.get_future();
  test::wait_for(gone);
  EXPECT_TRUE(closed_after_answer);
  // Counted as soon as closed has been reported, before the sleep, because the socket must be gone
  // by then and not merely soon after.
  EXPECT_EQ(test::count_sockets_to(::getpid(), relay.port()), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answers.load(), 1);
  EXPECT_EQ(closes.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, HttpsRequestCloseTest,
    ::testing::Values(CloseCase{"Answered", false, true},
                      CloseCase{"AnsweredByARelayThatNeverCloses", true, true},
                      CloseCase{"Failed", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The relay must prove it is the host the node dialled, not merely hold
// some certificate the trust store vouches for.
TEST(HttpsRequestCertificateTest, CertificateForAnotherHostIsRefused) {
  // The client trusts the authority behind these certificates, so the chain is valid and the host
  // name is the one thing wrong. The handshake must fail for that alone, and the relay must see no
  // request.
  const auto certificates = test::make_test_certificates({"relay.other.example"}, {});
  RelayDouble relay(test::relay_double_options(certificates));
  ASSERT_EQ(relay.start(), "");
  test::ClientLoop loop;
  auto tls = test::trusting_client_context(certificates);
  const HttpsResponse response = one_shot(loop.io, tls, "127.0.0.1", relay.port());
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.error.rfind("TLS handshake: ", 0), 0u) << response.error;
  EXPECT_TRUE(relay.requests().empty());
}

// One trust setup and whether the exchange should get through it.
struct TrustCase {
  const char* name;
  bool insecure;
  bool trust_test_ca;
  bool expect_answer;
};

class HttpsRequestTrustTest : public ::testing::TestWithParam<TrustCase> {};

TEST_P(HttpsRequestTrustTest, ChainVerificationFollowsTheContext) {
  const TrustCase& c = GetParam();
  RelayDouble relay;
  ASSERT_EQ(relay.start(), "");
  test::ClientLoop loop;
  // Without the test authority the context comes from the production factory, so these rows check
  // what its insecure flag does.
  auto tls = c.trust_test_ca ? test::trusting_client_context()
                             : make_tls_client_context("", c.insecure);
  // "localhost" exercises the DNS-name check, as 127.0.0.1 does the IP one.
  const HttpsResponse response = one_shot(loop.io, tls, "localhost", relay.port());
  if (c.expect_answer) {
    EXPECT_EQ(response.status, 200) << response.error;
  } else {
    EXPECT_EQ(response.error.rfind("TLS handshake: ", 0), 0u) << response.error;
  }
}

// The test authority is unknown in both of the last two rows; the flag alone decides between a
// failed handshake and an answer.
INSTANTIATE_TEST_SUITE_P(Trust, HttpsRequestTrustTest,
                         ::testing::Values(TrustCase{"TrustedCa", false, true, true},
                                           TrustCase{"UnknownCa", false, false, false},
                                           TrustCase{"InsecureSkipVerify", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::relay
