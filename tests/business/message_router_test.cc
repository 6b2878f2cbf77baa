/*
 * Drives the message router over a real WebSocket connection and compares its replies, close
 * codes, metrics and request log with what a client should see. A test calls start() with a slot
 * role, registers handlers, then sends text; the server's on_text callback passes it to the router
 * together with the shared set of open requests. Handlers either reply at once or park the request
 * so that the test can answer it later. Counters and log lines may settle just after the client
 * has its reply, so the tests poll before checking them. Reading the log stops the writer, which
 * makes it a last step.
 */
#include "business/message_router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/error_response.h"
#include "system/runtime_control.h"
#include "telemetry/json_writer.h"
#include "telemetry/metrics_collector.h"
#include "telemetry/request_logger.h"
#include "tests/support/eventually.h"
#include "tests/support/ws_test_client.h"
#include "tests/transport/ws_test_server.h"
#include "transport/ws_session.h"

namespace qel::business {
namespace {

namespace fs = std::filesystem;
using protocol::MessageType;
using qel::test::WsTestClient;
using qel::test::WsTestServer;
using transport::WsSession;

// Replies are compared as whole strings, so key order and spacing count too. The action is
// "unknown" because text that does not parse names none.
constexpr char kInvalidJsonReply[] =
    R"({"action":"unknown","error":{"code":"INVALID_INPUT","details":{"reason":"invalid JSON"},"message":"Некорректные поля запроса"},"protocol":"v3","status":"error"})";
// The block id is echoed from the request, while request_id is absent because that request names
// none. "single" is the slot name that start() gives to the runtime control.
constexpr char kStandbyWriteReply[] =
    R"({"action":"write","block_id":"0123456789abcdef","error":{"code":"SERVICE_UNAVAILABLE","details":{"reason":"slot_not_accepting_mutations","slot":"single","slot_role":"standby"},"message":"Сервис перегружен"},"protocol":"v3","status":"error"})";

// A router behind a real listener, with metrics, a request log in a temporary
// directory and runtime control in the given role.
class RouterTest : public testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so it needs a writable string of our own rather than a
  // literal. The writer exists before the logger, which keeps a plain pointer to it.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "router_XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    writer_ = std::make_unique<telemetry::JsonWriter>((dir_ / "telemetry").string(), 1000, 10, 1,
                                                      nullptr);
    writer_->start();
    logger_ = std::make_unique<telemetry::RequestLogger>(writer_.get(), 1000.0);
  }
  // The server goes first, because its callbacks use the router and, through it, the logger and
  // the writer. The directory goes last, once the writer has stopped. A test that read its log has
  // already stopped the writer, so this can be a second stop.
  void TearDown() override {
    server_.reset();
    writer_->stop();
    fs::remove_all(dir_);
  }

  // Runs once per test and leaves the client connected. Handlers may be registered afterwards,
  // since nothing reaches the router until the test sends a message. With `with_collaborators`
  // false the runtime control is still started, but the router is not given it, nor the metrics or
  // the logger.
  void start(const std::string& role, bool with_collaborators = true) {
    control_ = std::make_unique<system::RuntimeControl>("single", role,
                                                        (dir_ / "writer.lock").string());
    ASSERT_TRUE(control_->start());
    if (with_collaborators) {
      router_.metrics = &metrics_;
      router_.request_logger = logger_.get();
      router_.runtime_control = control_.get();
    }
    // One set of open requests for every connection of the test: their ids
    // keep them apart.
    requests_ = std::make_shared<OpenRequests>(logger_.get(), &metrics_);
    WsSession::Handlers handlers;
    // This callback borrows the fixture, so the server must not outlive it; TearDown sees to that.
    handlers.on_text = [this](const WsSession::Pointer& session, std::string text) {
      router_.dispatch(session, text, requests_);
    };
    // Holds its own reference to the set of open requests, so a close can still drop them without
    // going through the fixture.
    handlers.on_close = [requests = requests_](const WsSession::Pointer&) {
      requests->drop_all();
    };
    server_ = std::make_unique<WsTestServer>(WsTestServer::Setup{handlers});
    ASSERT_FALSE(client_.connect(server_->port()));
  }

  // Registers a handler that answers "ok:<action>" at once.
  void register_echo(MessageType type) {
    // The count goes up before the reply leaves, so a test that has read the reply also sees the
    // call counted.
    router_.register_handler(type, [this, type](std::shared_ptr<Request> session,
                                                const nlohmann::json&) {
      calls_.fetch_add(1);
      session->reply_text(std::string("ok:") + std::string(message_type_name(type)));
    });
  }

  // Takes the next message on the connection as the answer, so no earlier reply may still be
  // unread. A failed read comes back as the error text in angle brackets, for example when the
  // connection was closed, and so shows up in the failed comparison.
  std::string round_trip(const std::string& text) {
    client_.send_text(text);
    auto reply = client_.read();
    return reply.ok ? reply.data : "<" + reply.error.message() + ">";
  }

  // A request's line is written once its reply is on its way, which may be
  // just after the client read it: waits for `expected` lines first.
  std::vector<nlohmann::json> request_log(std::size_t expected) {
    // The poll merely counts lines while the writer is still running; parsing waits until
    // stream_lines has stopped it. If the lines never come, the shorter log is returned, which is
    // why callers assert the size before indexing.
    qel::test::eventually([&] {
      std::ifstream in(dir_ / "telemetry" / "requests.jsonl");
      std::size_t lines = 0;
      for (std::string line; std::getline(in, line);) ++lines;
      return lines >= expected;
    });
    return stream_lines("requests");
  }

  // Stops the writer before reading, so requests made after this call cannot be expected in the
  // file. A missing file gives an empty list, and a line that is not JSON throws and fails the
  // test.
  std::vector<nlohmann::json> stream_lines(const std::string& stream) {
    writer_->stop();
    std::vector<nlohmann::json> lines;
    std::ifstream in(dir_ / "telemetry" / (stream + ".jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  fs::path dir_;
  telemetry::MetricsCollector metrics_;
  std::unique_ptr<telemetry::JsonWriter> writer_;
  std::unique_ptr<telemetry::RequestLogger> logger_;
  std::unique_ptr<system::RuntimeControl> control_;
  // Declared before server_ and so destroyed after it, as the server's callbacks dispatch into it.
  MessageRouter router_;
  std::shared_ptr<OpenRequests> requests_;
  // Atomic because handlers add to it while the test body polls it.
  std::atomic<int> calls_{0};
  std::unique_ptr<WsTestServer> server_;
  WsTestClient client_;
};

// Seven malformed or refused messages go over one connection, followed by a good ping that proves
// it is still open.
TEST_F(RouterTest, ParseFailuresAreAnsweredAndTheConnectionStays) {
  start("active");
  register_echo(MessageType::Ping);
  // Action names are case-sensitive: "Ping" is unknown while "ping" is served. A known action such
  // as read also needs an explicit protocol. In the last case the numeric request_id 7 is left out
  // of the reply, while the string batch_id comes back.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"{", kInvalidJsonReply},
      {"", kInvalidJsonReply},
      {"[]",
       R"({"action":"unknown","error":{"code":"INVALID_INPUT","details":{"reason":"expected JSON object"},"message":"Некорректные поля запроса"},"protocol":"v3","status":"error"})"},
      {R"({"action":"Ping"})",
       R"({"action":"Ping","error":{"code":"INVALID_REQUEST","details":{"reason":"unknown action"},"message":"Семантически невалидный запрос"},"protocol":"v3","status":"error"})"},
      {R"({"action":"read"})",
       R"({"action":"read","error":{"code":"UNSUPPORTED_PROTOCOL","details":{"reason":"method requires explicit protocol version"},"message":"Только Protocol v3 поддерживается"},"protocol":"v3","status":"error"})"},
      // A refused request's ids come back, so that a client can match it.
      {R"({"action":"read","block_id":"00000000000000a1","request_id":"r1"})",
       R"({"action":"read","block_id":"00000000000000a1","error":{"code":"UNSUPPORTED_PROTOCOL","details":{"reason":"method requires explicit protocol version"},"message":"Только Protocol v3 поддерживается"},"protocol":"v3","request_id":"r1","status":"error"})"},
      {R"({"action":"Ping","batch_id":"b1","request_id":7})",
       R"({"action":"Ping","batch_id":"b1","error":{"code":"INVALID_REQUEST","details":{"reason":"unknown action"},"message":"Семантически невалидный запрос"},"protocol":"v3","status":"error"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.text), c.expected) << c.text;
  // Ping is accepted without a protocol field, unlike read above. It adds no error, so the count
  // stays at the seven refusals.
  EXPECT_EQ(round_trip(R"({"action":"ping"})"), "ok:ping");
  EXPECT_EQ(metrics_.errors.load(), 7u);
  // Each refusal is logged with the code it was answered.
  const auto log = request_log(std::size(cases) + 1);
  ASSERT_EQ(log.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The expected action and code are taken from the reply itself, so the log is held to what the
    // client was told.
    const auto reply = nlohmann::json::parse(cases[i].expected);
    EXPECT_EQ(log[i].at("action"), reply.at("action")) << cases[i].text;
    EXPECT_EQ(log[i].at("ok"), false) << cases[i].text;
    EXPECT_EQ(log[i].at("error_code"), reply.at("error").at("code")) << cases[i].text;
  }
  // Index 5 is the sixth case, the read that carried "r1"; the ping is the eighth and last line.
  EXPECT_EQ(log[5].at("request_id"), "r1");
  EXPECT_EQ(log.back().at("ok"), true);
}

// Without a handler a valid read counts as an error and not as a read: the class counters cover
// requests that a handler has served.
TEST_F(RouterTest, MissingHandlerAnswersUnsupportedAndLogsItsCode) {
  start("active");
  EXPECT_EQ(
      round_trip(R"({"action":"read","protocol":"v3","request_id":"r1"})"),
      R"({"action":"read","error":{"code":"UNSUPPORTED_PROTOCOL","details":{"reason":"no handler for this action"},"message":"Только Protocol v3 поддерживается"},"protocol":"v3","request_id":"r1","status":"error"})");
  EXPECT_EQ(metrics_.errors.load(), 1u);
  EXPECT_EQ(metrics_.reads.load(), 0u);
  const auto log = request_log(1u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("action"), "read");
  EXPECT_EQ(log[0].at("request_id"), "r1");
  EXPECT_EQ(log[0].at("ok"), false);
  EXPECT_EQ(log[0].at("error_code"), "UNSUPPORTED_PROTOCOL");
}

// The refusal arrives as a normal message and the close as the next read. Code 1013 means "try
// again later", which tells a client to reconnect rather than to give up. The registered echo
// handler would raise calls_ if the gate let the write through.
TEST_F(RouterTest, GateRefusesMutationsOnStandbyAndCloses1013) {
  start("standby");
  register_echo(MessageType::Write);
  client_.send_text(R"({"action":"write","protocol":"v3","block_id":"0123456789abcdef"})");
  EXPECT_EQ(client_.read().data, kStandbyWriteReply);
  auto end = client_.read();
  EXPECT_EQ(end.close_code, 1013);
  EXPECT_EQ(end.close_reason, "SERVICE_UNAVAILABLE");
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(metrics_.errors.load(), 1u);
  EXPECT_EQ(metrics_.writes.load(), 0u);
  // A refused mutation must not stay counted as active, or a later drain would wait for it.
  EXPECT_EQ(control_->active_requests(), 0u);
  const auto log = request_log(1u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("action"), "write");
  EXPECT_EQ(log[0].at("error_code"), "SERVICE_UNAVAILABLE");
}

TEST_F(RouterTest, GateRefusalCarriesTheIdsNamedAsStrings) {
  start("draining");
  register_echo(MessageType::WriteBatch);
  // A batch id of another type never reaches the gate: the parser refuses it.
  for (const auto& id : std::vector<std::string>{R"("b-7")", R"("")"}) {
    // A refusal by the gate closes the connection, so each round needs a client of its own.
    WsTestClient client;
    ASSERT_FALSE(client.connect(server_->port()));
    client.send_text(R"({"action":"write_batch","protocol":"v3","batch_id":)" + id +
                     R"(,"block_id":)" + id + R"(,"request_id":)" + id + "}");
    const std::string text = client.read().data;
    // With exceptions turned off, bad JSON gives a discarded value, and the assertion below can
    // then print the raw text.
    const auto reply = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << text;
    for (const char* key : {"batch_id", "block_id", "request_id"}) {
      if (id == R"("b-7")") {
        EXPECT_EQ(reply.value(key, ""), "b-7") << key << " " << text;
      } else {
        // An empty id is treated like an absent one: the key is left out of the reply instead of
        // being sent as "".
        EXPECT_FALSE(reply.contains(key)) << key << " " << text;
      }
    }
    EXPECT_EQ(reply.at("error").at("details").at("slot_role"), "draining");
  }
}

// A standby slot refuses changes but still serves reads, so the gate has to judge by action and
// not by role alone.
TEST_F(RouterTest, ReadPassesTheGateOnStandbyAndCountsAsRead) {
  start("standby");
  register_echo(MessageType::Read);
  EXPECT_EQ(round_trip(R"({"action":"read","protocol":"v3"})"), "ok:read");
  // Counted as the handler returns, which may be just after its reply left.
  qel::test::eventually([&] { return metrics_.reads.load() == 1u; });
  EXPECT_EQ(metrics_.reads.load(), 1u);
  EXPECT_EQ(metrics_.errors.load(), 0u);
}

// Checks which counter an action moves. Names are a poor guide here: sync_apply_commit's type,
// SyncApplyCommit, counts as a write, while SyncCommitApply counts as nothing.
TEST_F(RouterTest, ClassCountersByAction) {
  start("active");
  const struct {
    MessageType type;
    std::uint64_t reads, writes, appends;
  } cases[] = {
      {MessageType::Read, 1, 0, 0},           {MessageType::SyncGetChunk, 1, 0, 0},
      {MessageType::Write, 0, 1, 0},          {MessageType::SyncApplyCommit, 0, 1, 0},
      {MessageType::AppendBatchFinish, 0, 0, 1}, {MessageType::Ping, 0, 0, 0},
      {MessageType::Signup, 0, 0, 0},         {MessageType::SyncHello, 0, 0, 0},
      {MessageType::SyncCommitApply, 0, 0, 0},
  };
  for (const auto& c : cases) {
    register_echo(c.type);
    // The counters run on from case to case, so each case looks at the difference. For
    // SyncGetChunk, reads goes from 1 to 2, a change of 1.
    const auto before = std::make_tuple(metrics_.reads.load(), metrics_.writes.load(),
                                        metrics_.appends.load());
    const std::string name(message_type_name(c.type));
    EXPECT_EQ(round_trip(R"({"action":")" + name + R"(","protocol":"v3"})"), "ok:" + name);
    // Counted as the handler returns, which may be just after its reply left.
    qel::test::eventually([&] {
      return metrics_.reads.load() - std::get<0>(before) == c.reads &&
             metrics_.writes.load() - std::get<1>(before) == c.writes &&
             metrics_.appends.load() - std::get<2>(before) == c.appends;
    });
    EXPECT_EQ(metrics_.reads.load() - std::get<0>(before), c.reads) << name;
    EXPECT_EQ(metrics_.writes.load() - std::get<1>(before), c.writes) << name;
    EXPECT_EQ(metrics_.appends.load() - std::get<2>(before), c.appends) << name;
  }
}

// A throwing handler must not take down the connection or leave its request counted as active. The
// client is told just "handler exception"; the exception's own text goes to stderr.
TEST_F(RouterTest, HandlerExceptionIsAnsweredInternalErrorAndCountsEnd) {
  start("active");
  router_.register_handler(MessageType::Write,
                           [](std::shared_ptr<Request>, const nlohmann::json&) {
                             throw std::runtime_error("disk on fire");
                           });
  register_echo(MessageType::Ping);
  // Capturing has to begin before the request is sent. It ends as soon as the reply is read, so
  // the test relies on the stderr line being written before the reply leaves.
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      round_trip(R"({"action":"write","protocol":"v3","request_id":"r9"})"),
      R"({"action":"write","error":{"code":"INTERNAL_ERROR","details":{"reason":"handler exception"},"message":"Внутренняя ошибка сервера"},"protocol":"v3","request_id":"r9","status":"error"})");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "message_router: handler exception: disk on fire\n"),
            std::string::npos);
  EXPECT_EQ(round_trip(R"({"action":"ping"})"), "ok:ping");  // still open
  // The request may be released just after its reply was sent, hence the wait before the exact
  // checks.
  qel::test::eventually([&] { return control_->active_requests() == 0u; });
  EXPECT_EQ(control_->active_requests(), 0u);
  EXPECT_EQ(control_->active_mutations(), 0u);
  EXPECT_EQ(metrics_.errors.load(), 1u);
  EXPECT_EQ(metrics_.writes.load(), 0u);
  const auto log = request_log(2u);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].at("error_code"), "INTERNAL_ERROR");
  EXPECT_EQ(log[0].at("request_id"), "r9");
}

// A request_id that is not a string is passed over: 5 gives way to the id "abc". With neither
// field the log has an empty string, and with both request_id wins.
TEST_F(RouterTest, RequestIdFallsBackToIdThenEmpty) {
  start("active");
  register_echo(MessageType::Ping);
  round_trip(R"({"action":"ping","request_id":5,"id":"abc"})");
  round_trip(R"({"action":"ping"})");
  round_trip(R"({"action":"ping","request_id":"r","id":"abc"})");
  const auto log = request_log(3u);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].at("request_id"), "abc");
  EXPECT_EQ(log[1].at("request_id"), "");
  EXPECT_EQ(log[2].at("request_id"), "r");
}

// The router's collaborators are optional. The role is standby on purpose: with runtime control
// attached this write would be refused, as in the gate test above.
TEST_F(RouterTest, WorksWithoutCollaborators) {
  start("standby", /*with_collaborators=*/false);
  register_echo(MessageType::Write);  // no gate without runtime control
  EXPECT_EQ(round_trip(R"({"action":"write","protocol":"v3"})"), "ok:write");
  EXPECT_EQ(round_trip("{"), kInvalidJsonReply);
}

TEST_F(RouterTest, LaterRegistrationReplacesTheEarlier) {
  start("active");
  router_.register_handler(MessageType::Ping, [](std::shared_ptr<Request> s,
                                                 const nlohmann::json&) { s->reply_text("first"); });
  router_.register_handler(MessageType::Ping, [](std::shared_ptr<Request> s,
                                                 const nlohmann::json&) { s->reply_text("second"); });
  EXPECT_EQ(round_trip(R"({"action":"ping"})"), "second");
}

// A write whose reply comes from a later completion keeps the writer lock
// through a drain until that reply has been handed to the session.
TEST_F(RouterTest, DrainWaitsForTheMutationsCompletion) {
  start("active");
  // The handler borrows these locals, so no write may reach it once the test body has ended. The
  // mutex guards `pending` between the handler and the test.
  std::mutex mutex;
  std::shared_ptr<Request> pending;
  router_.register_handler(MessageType::Write, [&](std::shared_ptr<Request> session,
                                                   const nlohmann::json&) {
    std::lock_guard<std::mutex> guard(mutex);
    pending = std::move(session);  // answered later, as a storage completion would
  });
  client_.send_text(R"({"action":"write","protocol":"v3"})");
  // There is no reply to read yet, so the stored request is the sign that the handler has run.
  ASSERT_TRUE(WsTestServer::wait_for([&] {
    std::lock_guard<std::mutex> guard(mutex);
    return pending != nullptr;
  }));
  EXPECT_EQ(control_->active_mutations(), 1u);
  // One mutation is still open, so the drain may not give up the writer lock here; doing so could
  // let another writer in before this write is finished.
  control_->begin_drain();
  EXPECT_TRUE(control_->holds_writer_lock());
  {
    std::lock_guard<std::mutex> guard(mutex);
    // Replying and dropping the reference both happen on this thread, so the lock check below
    // needs no wait. A request kept beyond its reply could hold up the drain.
    pending->reply_text("written");
    pending.reset();
  }
  EXPECT_FALSE(control_->holds_writer_lock());
  EXPECT_EQ(control_->active_mutations(), 0u);
  // The drain has not closed the connection, so the reply still reaches the client.
  EXPECT_EQ(client_.read().data, "written");
}

// Each request is logged once its final reply has gone, with the code of the
// refusal it got: from the gate, from the router, from its handler at once or
// from a later completion of its handler. Failed ones go to "anomalies" too.
TEST_F(RouterTest, EachRequestIsLoggedWithTheOutcomeOfItsReply) {
  start("active");
  std::mutex mutex;
  std::shared_ptr<Request> pending;
  router_.register_handler(MessageType::Read, [](std::shared_ptr<Request> session,
                                                 const nlohmann::json& request) {
    const std::string block = request.value("block_id", "");
    if (block == "00000000000000b2") {
      // The code is passed beside the reply text, and the log line must show that same code; a
      // plain reply_text is logged as ok.
      session->refuse(protocol::ErrorCode::BLOCK_NOT_FOUND,
                      make_error_response(protocol::ErrorCode::BLOCK_NOT_FOUND, "read", block, "",
                                          "", nullptr, "v3"));
      return;
    }
    session->reply_text(R"({"action":"read","status":"ok","block_id":")" + block + R"("})");
  });
  router_.register_handler(MessageType::Write, [&](std::shared_ptr<Request> session,
                                                   const nlohmann::json&) {
    std::lock_guard<std::mutex> guard(mutex);
    pending = std::move(session);
  });
  client_.send_text(R"({"action":"write","protocol":"v3","block_id":"00000000000000c3"})");
  ASSERT_TRUE(WsTestServer::wait_for([&] {
    std::lock_guard<std::mutex> guard(mutex);
    return pending != nullptr;
  }));
  // These are answered while the first write is still parked, so replies come as they are finished
  // and not in the order of the requests.
  round_trip(R"({"action":"read","protocol":"v3","block_id":"00000000000000a1"})");
  round_trip(R"({"action":"read","protocol":"v3","block_id":"00000000000000b2"})");
  round_trip(R"({"action":"read","block_id":"00000000000000a1","request_id":"np"})");
  // The write's handler returned long ago; its completion refuses it now.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard<std::mutex> guard(mutex);
    // Comes at least 20 ms after the write was taken, which gives the duration check below its
    // lower bound.
    pending->refuse(protocol::ErrorCode::CONFLICT,
                    make_error_response(protocol::ErrorCode::CONFLICT, "write",
                                        "00000000000000c3", "", "", nullptr, "v3"));
    pending.reset();
  }
  client_.read();
  // Begins only after the conflict reply was read. From here the gate refuses writes, so the next
  // one never reaches the handler that would park it.
  control_->begin_drain();
  client_.send_text(R"({"action":"write","protocol":"v3","block_id":"00000000000000d4"})");
  client_.read();
  EXPECT_EQ(client_.read().close_code, 1013);

  const auto log = request_log(5u);
  ASSERT_EQ(log.size(), 5u);
  // Lines are in order of completion: the write sent first is fourth, since it was answered after
  // the three reads. The middle column is compared with request_id, which just one of the requests
  // named.
  const struct {
    const char* action;
    const char* block_or_request;
    const char* code;  // null: ok
  } expected[] = {
      {"read", "", nullptr},
      {"read", "", "BLOCK_NOT_FOUND"},
      {"read", "np", "UNSUPPORTED_PROTOCOL"},
      {"write", "", "CONFLICT"},
      {"write", "", "SERVICE_UNAVAILABLE"},
  };
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(log[i].dump());
    EXPECT_EQ(log[i].at("action"), expected[i].action);
    EXPECT_EQ(log[i].at("request_id"), expected[i].block_or_request);
    EXPECT_EQ(log[i].at("ok"), expected[i].code == nullptr);
    if (expected[i].code) {
      EXPECT_EQ(log[i].at("error_code"), expected[i].code);
    } else {
      EXPECT_TRUE(log[i].at("error_code").is_null());
    }
  }
  // The later refusal came well after its handler had returned.
  EXPECT_GE(log[3].at("duration_ms").get<double>(), 20.0);
  // The handler returned as soon as it had parked the request, so its own time leaves out the wait
  // that the full duration includes.
  EXPECT_LT(log[3].at("handler_ms").get<double>(), log[3].at("duration_ms").get<double>());
  // A refusal by the router has no handler time.
  EXPECT_TRUE(log[2].at("handler_ms").is_null());
  const auto anomalies = stream_lines("anomalies");
  // Five requests less the one successful read leave four anomalies.
  ASSERT_EQ(anomalies.size(), 4u);
  for (const auto& line : anomalies) EXPECT_EQ(line.at("reason"), "error") << line;
}

// A change refused by the gate closes the connection only once the requests
// taken before it are answered; what comes after it is not taken.
TEST_F(RouterTest, GateRefusalClosesAfterTheRequestsTakenBeforeAreAnswered) {
  // The slot starts active and the read is parked before the drain begins, so one request is open
  // when the gate refuses the write.
  start("active");
  std::mutex mutex;
  std::shared_ptr<Request> pending;
  router_.register_handler(MessageType::Read, [&](std::shared_ptr<Request> session,
                                                  const nlohmann::json&) {
    calls_.fetch_add(1);
    std::lock_guard<std::mutex> guard(mutex);
    pending = std::move(session);
  });
  register_echo(MessageType::Write);
  register_echo(MessageType::Ping);
  client_.send_text(R"({"action":"read","protocol":"v3","block_id":"00000000000000a1"})");
  ASSERT_TRUE(WsTestServer::wait_for([&] { return calls_.load() == 1; }));
  control_->begin_drain();
  client_.send_text(R"({"action":"write","protocol":"v3","block_id":"0123456789abcdef"})");
  // Ping has a handler and needs no gate, so an answer to it would show that messages after the
  // refused write were still being taken.
  client_.send_text(R"({"action":"ping"})");
  const auto refusal = nlohmann::json::parse(client_.read().data);
  EXPECT_EQ(refusal.at("error").at("code"), "SERVICE_UNAVAILABLE");
  // Leaves time for an early close or a ping reply to arrive. Either would come ahead of "read
  // reply" and fail the next comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> guard(mutex);
    pending->reply_text("read reply");
    pending.reset();
  }
  // The order matters: refusal, then the parked read's answer, then the close. Closing together
  // with the refusal would lose the answer to a request already accepted.
  EXPECT_EQ(client_.read().data, "read reply");
  const auto end = client_.read();
  EXPECT_EQ(end.close_code, 1013);
  EXPECT_EQ(end.close_reason, "SERVICE_UNAVAILABLE");
  EXPECT_EQ(calls_.load(), 1);  // neither the write nor the ping reached a handler
}

}  // namespace
}  // namespace qel::business
