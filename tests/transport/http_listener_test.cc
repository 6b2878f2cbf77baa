/*
 * Runs a real HTTP listener on a loopback port and talks to it with blocking clients, checking
 * probes, admin commands, keep-alive, limits, timeouts and admission. The fixture wires the
 * listener to a RuntimeControl over a lock file in a temporary directory and runs the io_context
 * on one background thread. Tests send requests from their own thread, then compare the replies
 * with what the RuntimeControl itself reports. That object is shared by both sides, so a command
 * sent over HTTP shows in it, and a state set on it directly shows in the next probe.
 */
#include "transport/http_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "system/runtime_control.h"
#include "transport/connection_limiter.h"

namespace qel::transport {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;

constexpr char kPassword[] = "s3cret-admin";
const protocol::BuildStamp kBuild{"0.6.08.160417", "0123abcd", "2026-12-16T04:30:00+00:00"};
// The fragment has no outer braces, so a test can wrap it alone or splice more keys after it. Its
// keys are already sorted, as the JSON library writes them, which lets some tests compare whole
// bodies as text.
constexpr char kCapabilities[] =
    R"("capabilities":{"append_batch_atomicity":"per_block","meta_chain_emergency_reserve_bytes":4096,"meta_chain_parent_fencing":"v2","meta_chain_terminal_backfill":true,"write_batch_atomicity":"per_block"})";

struct HttpReply {
  unsigned status = 0;
  std::string body;
  std::string server;
  std::string content_type;
  std::string connection;
  bool closed_after = false;
};

// A plain HTTP client on one connection.
class HttpClient {
 public:
  // The connect succeeds once the kernel has queued the connection, which may be before the server
  // accepts it. A refused connect throws out of the constructor.
  explicit HttpClient(std::uint16_t port) : socket_(ioc_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    // A server that never closes fails the test instead of hanging it.
    const timeval limit{20, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }

  // Blocks until all bytes are handed to the socket and throws system_error when the server has
  // gone away meanwhile.
  void write_raw(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Bytes read past the end of one reply stay in buffer_ for the next call, so pipelined replies
  // are not lost. Any error, a close included, gives nullopt.
  std::optional<HttpReply> read_reply() {
    http::response<http::string_body> response;
    boost::system::error_code ec;
    http::read(socket_, buffer_, response, ec);
    if (ec) return std::nullopt;
    HttpReply reply;
    reply.status = response.result_int();
    reply.body = response.body();
    reply.server = std::string(response[http::field::server]);
    reply.content_type = std::string(response[http::field::content_type]);
    reply.connection = std::string(response[http::field::connection]);
    return reply;
  }

  // Extra headers must each end in CRLF, because the last CRLF added here closes the header block.
  // No length or body is sent, so a POST made this way is empty.
  std::optional<HttpReply> request(const std::string& method, const std::string& target,
                                   const std::string& extra_headers = "",
                                   const std::string& version = "1.1") {
    write_raw(method + " " + target + " HTTP/" + version + "\r\nHost: x\r\n" + extra_headers +
              "\r\n");
    return read_reply();
  }

  unsigned read_head_status() {
    http::response_parser<http::empty_body> parser;
    // A reply to HEAD may declare a length for a body that never comes. Skipping the body keeps
    // the parser from waiting for it.
    parser.skip(true);
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    return ec ? 0 : parser.get().result_int();
  }

  // True when the server has closed (or shut down) its side.
  bool server_closed() {
    char byte;
    boost::system::error_code ec;
    // This reads the socket itself and does not look into buffer_. It blocks until a byte or an
    // end arrives; a byte gives false and is consumed, and a reset gives false as well.
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof;
  }

  // True when the server closed without sending anything; a reset counts
  // (a close with unread bytes sends one).
  bool closed_unanswered() {
    char byte;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

// Owns everything one test needs. The test body's clients are locals, so they are gone before
// TearDown joins the threads; a connection still open there would keep io_.run() from returning
// until the server closed it.
class HttpListenerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "http_listener_XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    lock_path_ = (dir_ / "runtime" / "active-writer.lock").string();
  }
  void TearDown() override {
    // The order matters: stop() ends the accept loop, dropping the work guard lets io_.run()
    // return once no handler is pending, and only after the join is it sound to destroy the
    // listener and the files its handlers may use.
    if (listener_) listener_->stop();
    work_.reset();
    for (auto& thread : threads_) thread.join();
    listener_.reset();
    fs::remove_all(dir_);
  }

  // Starts the endpoint wired as the node wires it.
  void start(const std::string& role, bool with_control = true, bool with_checks = true,
             const std::string& password = kPassword, HttpListenerOptions options = {}) {
    // The role decides the starting state: "active" takes the writer lock in start(), "standby"
    // leaves it free. The object exists even when with_control is false; the listener is then just
    // not told of it.
    control_ = std::make_unique<system::RuntimeControl>("single", role, lock_path_);
    // A failure here returns from this helper only, not from the test that called it.
    ASSERT_TRUE(control_->start());
    system::RuntimeControl* control = with_control ? control_.get() : nullptr;
    std::function<bool()> ready, standby;
    std::function<nlohmann::json()> status;
    if (with_checks) {
      ready = [this] { return control_->ready_active(true); };
      standby = [this] { return control_->ready_standby(true); };
      // The arguments 3 and 0 are repeated where the probe test builds its expected body; change
      // them together.
      status = [this] { return control_->status_json(3, 0); };
    }
    // Set after the caller's options came in, so the build stamp is the same in all tests that use
    // start().
    options.build = kBuild;
    listener_ = std::make_shared<HttpListener>(
        io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ready, standby,
        control, status, password, std::move(options));
    listener_->run();
    // With a single thread in io_.run(), the handlers and the callbacks above run one at a time,
    // though beside the test's own thread.
    threads_.emplace_back([this] { io_.run(); });
  }

  // The listener binds port 0, so the kernel picks a free port and the tests have to ask for it.
  std::uint16_t port() const { return listener_->local_endpoint().port(); }

  nlohmann::json json_of(const HttpReply& reply) {
    // Exceptions are off: a body that is no JSON gives a discarded value, for which is_object() is
    // false, so the check fails instead of the parser throwing.
    return nlohmann::json::parse(reply.body, nullptr, false);
  }

  fs::path dir_;
  std::string lock_path_;
  std::unique_ptr<system::RuntimeControl> control_;
  asio::io_context io_;
  // Keeps io_.run() from returning while no operation is pending; TearDown resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{asio::make_work_guard(io_)};
  std::shared_ptr<HttpListener> listener_;
  std::vector<std::thread> threads_;
};

// The constructor itself does the bind, so the failure comes before run(). Only the start of the
// message is compared, since the rest is the system's own error text.
TEST_F(HttpListenerTest, BindingAPortInUseFailsWithTheBindText) {
  start("active");
  try {
    HttpListener other(io_, {asio::ip::make_address("127.0.0.1"), port()}, {}, {}, nullptr, {},
                       "");
    FAIL() << "bind succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "http_listener: bind 127.0.0.1:" + std::to_string(port()) + ": ", 0),
              0u)
        << e.what();
  }
}

TEST_F(HttpListenerTest, ProbesOfAnActiveWriter) {
  start("active");
  HttpClient client(port());
  const auto capabilities = nlohmann::json::parse("{" + std::string(kCapabilities) + "}");
  struct Case {
    std::string target;
    unsigned status;
    // Whether the route adds the capabilities object: the three public probes do, the /internal
    // ones do not.
    bool capabilities;
    nlohmann::json own_keys;
  };
  const std::vector<Case> cases{
      {"/healthz", 200, true, {{"status", "ok"}}},
      {"/readyz", 200, true, {{"status", "ready"}, {"ready", true}}},
      {"/version", 200, true,
       {{"version", kBuild.version}, {"commit", kBuild.revision}, {"build_time", kBuild.time}}},
      {"/internal/standby-readyz", 503, false, {{"status", "not_ready"}, {"ready", false}}},
      {"/internal/inflight", 200, false, nlohmann::json::object()},
      {"/internal/drain", 200, false, nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    auto reply = client.request("GET", c.target);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.target;
    EXPECT_EQ(reply->server, "QEL-Storage/0.1.0");
    EXPECT_EQ(reply->content_type, "application/json");
    const auto json = json_of(*reply);
    ASSERT_TRUE(json.is_object()) << reply->body;
    // The whole runtime status, the route's keys, and nothing else.
    auto expected = control_->status_json(3, 0);
    // The start time is copied from the reply, so it must be present but its value is not
    // compared. The updates then run in order, and a route's own keys replace status keys of the
    // same name.
    expected["started_at_ms"] = json.at("started_at_ms");
    if (c.capabilities) expected.update(capabilities);
    expected.update(c.own_keys);
    EXPECT_EQ(json, expected) << c.target;
    EXPECT_EQ(reply->body, expected.dump()) << "compact, keys sorted: " << c.target;
  }
  EXPECT_EQ(json_of(*client.request("GET", "/healthz")).at("writer_lock_path"), lock_path_);
  EXPECT_FALSE(control_->is_draining());  // GET /internal/drain only reports
}

TEST_F(HttpListenerTest, UnknownPathsAndMethodsAre404) {
  start("active");
  HttpClient client(port());
  // Targets match byte for byte: a query, a trailing slash or another case is a different path.
  // The valid token goes along so that a refusal for want of one cannot be what answers.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"GET", "/healthz?x=1"},      {"GET", "/healthz/"},  {"GET", "/HEALTHZ"},
      {"POST", "/healthz"},         {"GET", "/internal/drain/start"},
      {"PUT", "/internal/promote"}, {"DELETE", "/readyz"}, {"GET", "/"},
  };
  for (const auto& [method, target] : cases) {
    auto reply = client.request(method, target, bearer(kPassword));
    ASSERT_TRUE(reply) << method << " " << target;
    EXPECT_EQ(reply->status, 404u) << method << " " << target;
    EXPECT_EQ(reply->body, R"({"error":"not_found"})");
  }
  // A HEAD answer has no body on the wire; its status is still 404.
  client.write_raw("HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read_head_status(), 404u);
}

TEST_F(HttpListenerTest, AdminCommandsNeedTheBearerToken) {
  start("active");
  HttpClient client(port());
  for (const std::string target :
       {"/internal/drain/start", "/internal/drain/cancel", "/internal/promote"}) {
    // In turn: no header, a wrong token, the right password with one more character, the right
    // password under another scheme, and the bare password without a scheme. The longer token
    // would pass a check that compared only the password's length.
    for (const std::string& headers :
         {std::string(), bearer("wrong"), bearer(std::string(kPassword) + "x"),
          "Authorization: Basic " + std::string(kPassword) + "\r\n",
          "Authorization: " + std::string(kPassword) + "\r\n"}) {
      auto reply = client.request("POST", target, headers);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 401u) << target << " " << headers;
      EXPECT_EQ(reply->body, R"({"error":"unauthorized"})");
    }
  }
  EXPECT_FALSE(control_->is_draining());
  EXPECT_TRUE(control_->holds_writer_lock());
}

// Without a password of the operator's the node has no credential to check:
// whatever the request carries, the commands are refused and change nothing.
TEST_F(HttpListenerTest, AdminCommandsAreForbiddenWhileNoPasswordIsSet) {
  start("standby", true, true, "");
  HttpClient client(port());
  for (const std::string target :
       {"/internal/drain/start", "/internal/drain/cancel", "/internal/promote"}) {
    // An empty bearer token equals the empty password, so a plain comparison would let it in. The
    // 403 has to come from the password being unset, before any comparison counts.
    for (const std::string& headers : {std::string(), bearer(""), bearer("set_a_pw1")}) {
      auto reply = client.request("POST", target, headers);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 403u) << target << " " << headers;
      EXPECT_EQ(json_of(*reply).at("error"), "forbidden");
      EXPECT_NE(json_of(*reply).at("reason").get<std::string>().find("no admin password is set"),
                std::string::npos);
    }
  }
  EXPECT_FALSE(control_->is_draining());
  EXPECT_FALSE(control_->holds_writer_lock());
}

// "/readyz" names the reason it is given only while the node is not ready.
TEST_F(HttpListenerTest, ReadyzNamesTheReasonWhileNotReady) {
  HttpListenerOptions options;
  options.not_ready_reason = [] { return std::string("storage: every block is refused"); };
  start("active", true, true, kPassword, std::move(options));
  HttpClient client(port());
  auto ready = client.request("GET", "/readyz");
  EXPECT_EQ(ready->status, 200u);
  EXPECT_FALSE(json_of(*ready).contains("reason")) << ready->body;

  // Called on the object directly, not over HTTP: the ready callback asks it on the next request
  // and gets false, which turns the answer to 503.
  control_->begin_drain();
  auto refused = client.request("GET", "/readyz");
  EXPECT_EQ(refused->status, 503u);
  EXPECT_EQ(json_of(*refused).at("status"), "not_ready");
  EXPECT_EQ(json_of(*refused).at("reason"), "storage: every block is refused");
  // The other probes keep their bodies.
  EXPECT_FALSE(json_of(*client.request("GET", "/healthz")).contains("reason"));
}

TEST_F(HttpListenerTest, DrainCancelAndPromoteWithTheToken) {
  start("active");
  HttpClient client(port());
  auto drained = client.request("POST", "/internal/drain/start", bearer(kPassword));
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->status, 200u);
  auto body = json_of(*drained);
  EXPECT_EQ(body.at("status"), "draining");
  EXPECT_EQ(body.at("drain_state"), "draining");
  // The lock is already free when the reply is written, so a caller that sees this answer can
  // promote another node.
  EXPECT_EQ(body.at("writer_locked"), false);
  EXPECT_TRUE(body.contains("drain_started_at_ms"));
  // The error key may be absent or empty; value() accepts both.
  EXPECT_EQ(body.value("error", ""), "");

  auto ready = client.request("GET", "/readyz");
  EXPECT_EQ(ready->status, 503u);
  EXPECT_EQ(json_of(*ready).at("status"), "not_ready");

  // Cancelling takes the writer lock back, which the reply shows in writer_locked.
  auto cancelled = client.request("POST", "/internal/drain/cancel", bearer(kPassword));
  EXPECT_EQ(cancelled->status, 200u);
  EXPECT_EQ(json_of(*cancelled).at("status"), "active");
  EXPECT_EQ(json_of(*cancelled).at("writer_locked"), true);

  // Promoting a node that is already active succeeds too and reports when it was promoted.
  auto promoted = client.request("POST", "/internal/promote", bearer(kPassword),
                                 "1.1");
  EXPECT_EQ(promoted->status, 200u);
  EXPECT_EQ(json_of(*promoted).at("status"), "active");
  EXPECT_TRUE(json_of(*promoted).contains("promoted_at_ms"));
  EXPECT_EQ(client.request("GET", "/readyz")->status, 200u);
}

TEST_F(HttpListenerTest, StandbyCancelIs409AndPromoteAgainstAHeldLockIs409) {
  start("standby");
  HttpClient client(port());
  EXPECT_EQ(client.request("GET", "/internal/standby-readyz")->status, 200u);
  EXPECT_EQ(json_of(*client.request("GET", "/internal/standby-readyz")).at("status"),
            "standby_ready");
  // A standby has no drain to cancel, so the command is refused and the state stays as it was.
  auto cancelled = client.request("POST", "/internal/drain/cancel", bearer(kPassword));
  EXPECT_EQ(cancelled->status, 409u);
  EXPECT_EQ(json_of(*cancelled).at("status"), "not_active");
  EXPECT_EQ(control_->state(), "standby");

  // A second control on the same path plays the other node. It lives in this process, so the lock
  // must refuse a second holder even within one process for the promote below to fail.
  system::RuntimeControl other("single", "active", lock_path_);
  ASSERT_TRUE(other.start());
  auto refused = client.request("POST", "/internal/promote", bearer(kPassword));
  EXPECT_EQ(refused->status, 409u);
  const auto body = json_of(*refused);
  EXPECT_EQ(body.at("status"), "error");
  EXPECT_EQ(body.at("error").get<std::string>().rfind("writer lock busy: ", 0), 0u);
  other.release_writer_lock();

  // The same request now succeeds, which shows the refusal left the standby able to try again, and
  // the standby probe turns to 503 with the change of role.
  auto promoted = client.request("POST", "/internal/promote", bearer(kPassword));
  EXPECT_EQ(promoted->status, 200u);
  EXPECT_EQ(client.request("GET", "/internal/standby-readyz")->status, 503u);
}

// A stop is final: once the process stops, neither a cancel nor a promote
// takes the writer lock again, and each says why.
TEST_F(HttpListenerTest, CancelAndPromoteWhileStoppingAre409WithTheReason) {
  start("active");
  HttpClient client(port());
  // begin_stop() gives up the writer lock before it returns, so the commands below would have to
  // take it anew.
  control_->begin_stop();
  EXPECT_FALSE(control_->holds_writer_lock());
  for (const char* target : {"/internal/drain/cancel", "/internal/promote"}) {
    auto refused = client.request("POST", target, bearer(kPassword));
    ASSERT_TRUE(refused) << target;
    EXPECT_EQ(refused->status, 409u) << target;
    const auto body = json_of(*refused);
    EXPECT_EQ(body.at("status"), "error") << refused->body;
    EXPECT_EQ(body.at("error"), "stopping: the node is shutting down; a stop is final")
        << refused->body;
  }
  EXPECT_FALSE(control_->holds_writer_lock());
  EXPECT_EQ(control_->drain_state(), "draining");
  // A drain start changes nothing a stop has not done already.
  EXPECT_EQ(client.request("POST", "/internal/drain/start", bearer(kPassword))->status, 200u);
  EXPECT_FALSE(control_->holds_writer_lock());
}

// A missing ready check counts as ready, a missing standby check as not ready, and a missing
// status adds no keys.
TEST_F(HttpListenerTest, WithoutCollaborators) {
  start("active", /*with_control=*/false, /*with_checks=*/false);
  HttpClient client(port());
  auto health = client.request("GET", "/healthz");
  EXPECT_EQ(health->body, "{" + std::string(kCapabilities) + R"(,"status":"ok"})");
  auto ready = client.request("GET", "/readyz");
  EXPECT_EQ(ready->status, 200u);
  EXPECT_EQ(ready->body, "{" + std::string(kCapabilities) + R"(,"ready":true,"status":"ready"})");
  auto standby = client.request("GET", "/internal/standby-readyz");
  EXPECT_EQ(standby->status, 503u);
  EXPECT_EQ(standby->body, R"({"ready":false,"status":"not_ready"})");
  EXPECT_EQ(client.request("GET", "/internal/inflight")->body, "{}");
  auto drain = client.request("POST", "/internal/drain/start", bearer(kPassword));
  EXPECT_EQ(drain->status, 503u);
  // Here status comes before error, unlike the sorted keys of the other bodies, so the comparison
  // pins this exact text.
  EXPECT_EQ(drain->body, R"({"status":"error","error":"runtime_control_unavailable"})");
}

// The JSON library's dump() throws on invalid UTF-8 by default, and one bad string would cost the
// whole answer. The expected body replaces the entire string, so the readable "bad" before the
// \xff byte goes too.
TEST_F(HttpListenerTest, InvalidUtf8InTheStatusStillAnswers) {
  control_ = std::make_unique<system::RuntimeControl>("single", "standby", "");
  listener_ = std::make_shared<HttpListener>(
      io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), nullptr, nullptr,
      nullptr,
      [] {
        return nlohmann::json{{"slot", std::string("bad\xff")}, {"last_error", "\xc0\xaf"}};
      },
      kPassword);
  listener_->run();
  // This test skips start() to pass its own status callback, so it adds the thread itself for
  // TearDown to join.
  threads_.emplace_back([this] { io_.run(); });
  HttpClient client(port());
  auto reply = client.request("GET", "/internal/inflight");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, R"({"last_error":"<invalid-utf8>","slot":"<invalid-utf8>"})");
}

TEST_F(HttpListenerTest, KeepAliveFollowsTheRequest) {
  start("active");
  {
    HttpClient client(port());
    auto first = client.request("GET", "/internal/inflight");
    auto second = client.request("GET", "/internal/inflight");  // same connection
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->status, 200u);
  }
  {
    // HTTP/1.0 closes after the reply unless the client asks otherwise, while 1.1 keeps the
    // connection unless told to close; the four blocks cover both versions with and without the
    // header.
    HttpClient client(port());
    auto reply = client.request("GET", "/internal/inflight", "", "1.0");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(client.server_closed());
  }
  {
    HttpClient client(port());
    auto reply = client.request("GET", "/internal/inflight", "Connection: keep-alive\r\n", "1.0");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->connection, "keep-alive");
    // Getting an answer at all proves that the connection stayed open after the first reply.
    EXPECT_TRUE(client.request("GET", "/healthz", "Connection: close\r\n", "1.0"));
  }
  {
    HttpClient client(port());
    auto reply = client.request("GET", "/internal/inflight", "Connection: close\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->connection, "close");
    EXPECT_TRUE(client.server_closed());
  }
}

TEST_F(HttpListenerTest, PipelinedRequestsAreAnsweredInOrder) {
  start("active");
  HttpClient client(port());
  // Both requests leave in one write. Their statuses differ, 404 and 503, so swapped answers would
  // show.
  client.write_raw(
      "GET /nope HTTP/1.1\r\nHost: x\r\n\r\nGET /internal/standby-readyz HTTP/1.1\r\nHost: "
      "x\r\n\r\n");
  EXPECT_EQ(client.read_reply()->status, 404u);
  EXPECT_EQ(client.read_reply()->status, 503u);
}

TEST_F(HttpListenerTest, OversizeRequestsGetNoAnswer) {
  start("active");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n",
       "http_session: read: header limit exceeded"},
      {"POST /internal/promote HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n" +
           std::string(1048577, 'b'),
       "http_session: read: body limit exceeded"},
  };
  for (const auto& [request, line] : cases) {
    testing::internal::CaptureStderr();
    HttpClient client(port());
    // The request goes in two writes because the server may give up partway; an error from the
    // second is expected, one from the first is not.
    client.write_raw(request.substr(0, 9000));
    try {
      client.write_raw(request.substr(9000));
    } catch (const boost::system::system_error&) {
      // the server may close before the whole body is sent
    }
    EXPECT_FALSE(client.read_reply());
    // The session may write its log line after the client has seen the close, so the capture is
    // read a little later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(control_->holds_writer_lock());
}

TEST_F(HttpListenerTest, ClientClosingWithoutARequestLeavesNoLine) {
  start("active");
  testing::internal::CaptureStderr();
  { HttpClient client(port()); }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(HttpListenerTest, StopEndsAcceptingButKeepsOpenConnections) {
  start("active");
  HttpClient open(port());
  ASSERT_TRUE(open.request("GET", "/healthz"));  // accepted, not just queued
  listener_->stop();
  // local_endpoint() has to keep answering after stop(), since the port is asked for only here.
  const auto stopped_port = port();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The constructor's connect is what throws, because nothing listens on the port any more.
  EXPECT_THROW(HttpClient late(stopped_port), boost::system::system_error);
  EXPECT_EQ(open.request("GET", "/healthz")->status, 200u);
}


// The idle time is twice the request time, and both are short enough for a test to wait out.
HttpListenerOptions short_timeouts() {
  HttpListenerOptions options;
  options.timeouts.request = std::chrono::milliseconds(300);
  options.timeouts.idle = std::chrono::milliseconds(600);
  return options;
}

// Whatever a client leaves unfinished (nothing sent, half a request line,
// headers without their end, a body cut short, an idle kept connection),
// the server closes it; the request deadline is logged, the idle end is not.
TEST_F(HttpListenerTest, UnfinishedRequestsAndIdleConnectionsAreClosed) {
  start("active", true, true, kPassword, short_timeouts());
  struct Case {
    const char* name;
    std::string sent;
    bool answer_first;  // one whole request answered before
    bool logged;
  };
  // The request deadline already runs for a new connection that sends nothing, so Silent is
  // logged. After an answer the quieter idle limit applies until bytes of another request arrive,
  // which is why HalfSentAfterAnAnswer is logged and IdleAfterAnAnswer is not.
  const std::vector<Case> cases{
      {"Silent", "", false, true},
      {"HalfSent", "GET /healthz HTTP/1.1\r\n", false, true},
      {"HeadersWithoutEnd", "GET /healthz HTTP/1.1\r\nHost: x\r\n", false, true},
      {"BodyCutShort", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false,
       true},
      {"IdleAfterAnAnswer", "", true, false},
      {"HalfSentAfterAnAnswer", "GET /healthz HTTP/1.1\r\n", true, true},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    HttpClient client(port());
    if (c.answer_first) {
      ASSERT_EQ(client.request("GET", "/healthz")->status, 200u) << c.name;
    }
    if (!c.sent.empty()) client.write_raw(c.sent);
    // Waits for the server's close, so no sleep for the timeout is needed. A request answered by
    // mistake would deliver a byte and give false.
    EXPECT_TRUE(client.closed_unanswered()) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("http_session: read: ") != std::string::npos, c.logged) << c.name << err;
  }
}

// Connections over the total or the per-address cap are closed before
// anything is read; a slot comes back when its connection ends.
TEST_F(HttpListenerTest, ConnectionsOverTheCapsAreClosedAtAccept) {
  auto limiter = std::make_shared<ConnectionLimiter>(3, 2);
  std::atomic<int> released{0};
  HttpListenerOptions options = short_timeouts();
  // Kept connections must outlive the waits below; with the short idle time the server would close
  // them and free their slots early.
  options.timeouts.idle = std::chrono::seconds(30);
  options.admit = [limiter](const std::string& address) {
    // The key is the peer's address alone, so one host shares one count.
    return address == "127.0.0.1" && limiter->try_acquire(address);
  };
  options.release = [limiter, &released](const std::string& address) {
    limiter->release(address);
    released.fetch_add(1);
  };
  start("active", true, true, kPassword, std::move(options));

  HttpClient first(port());
  ASSERT_EQ(first.request("GET", "/healthz")->status, 200u);
  HttpClient second(port());
  ASSERT_EQ(second.request("GET", "/healthz")->status, 200u);
  HttpClient third(port());
  third.write_raw("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(third.closed_unanswered());
  // The refused connection took no slot, and the single release counted further down shows that
  // none was given back for it either.
  EXPECT_EQ(limiter->total(), 2u);
  // The admitted ones still answer.
  EXPECT_EQ(first.request("GET", "/healthz")->status, 200u);

  // The first one leaves; its slot is given back once its session ends.
  first.write_raw("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(first.read_reply()->status, 200u);
  EXPECT_TRUE(first.server_closed());
  // The slot is returned after the client can already see the close, so this polls for up to 500
  // times 10 ms, five seconds, and stops at the first release.
  for (int i = 0; i < 500 && released.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(released.load(), 1);
  // The second client still holds one slot, so this one fits only because the first client's slot
  // came back.
  HttpClient fourth(port());
  EXPECT_EQ(fourth.request("GET", "/healthz")->status, 200u);
}

}  // namespace
}  // namespace qel::transport
