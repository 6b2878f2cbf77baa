#include "business/request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "business/message_router.h"
#include "business/open_requests.h"
#include "protocol/error_response.h"
#include "telemetry/json_writer.h"
#include "telemetry/request_logger.h"
#include "tests/business/recording_session.h"
#include "tests/business/stderr_capture.h"
#include "tests/support/ws_test_client.h"
#include "tests/transport/ws_test_server.h"

namespace qel::business {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::ErrorCode;
using protocol::make_error_response;

json refusal(ErrorCode code) { return make_error_response(code, "read", "b", "", "", nullptr, "v3"); }

const json kOk = {{"action", "read"}, {"status", "ok"}};

// Requests logged into a temporary directory.
class RequestTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "request_XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    writer_ = std::make_unique<telemetry::JsonWriter>((dir_ / "telemetry").string(), 1000, 10, 1,
                                                      nullptr);
    writer_->start();
    logger_ = std::make_unique<telemetry::RequestLogger>(writer_.get(), 1000.0);
    requests_ = std::make_shared<OpenRequests>(logger_.get(), nullptr);
  }
  void TearDown() override {
    writer_->stop();
    fs::remove_all(dir_);
  }

  Request::Pointer take(const transport::WsSession::Pointer& session,
                        Request::Kind kind = Request::Kind::message,
                        Request::Keep keep = {}) {
    return std::make_shared<Request>(session, requests_,
                                     telemetry::RequestTrace("read", session->id(), "r"),
                                     protocol::RequestIds{"b", "r", ""}, kind, std::move(keep));
  }

  std::vector<json> lines() {
    writer_->stop();
    std::vector<json> out;
    std::ifstream in(dir_ / "telemetry" / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  fs::path dir_;
  std::unique_ptr<telemetry::JsonWriter> writer_;
  std::unique_ptr<telemetry::RequestLogger> logger_;
  std::shared_ptr<OpenRequests> requests_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The outcome is what the answer said by the call that sent it, whatever
// the texts look like: never read back out of a reply or a part. A request
// is written once whatever follows.
TEST_F(RequestTest, OutcomeIsTheFirstRefusalItsAnswerSaid) {
  const struct {
    const char* name;
    std::function<void(Request&)> answer;
    const char* code;  // null: ok
  } cases[] = {
      {"ok reply", [](Request& r) { r.reply(kOk); }, nullptr},
      {"refusal with its reply",
       [](Request& r) {
         r.refuse(ErrorCode::BLOCK_NOT_FOUND, refusal(ErrorCode::BLOCK_NOT_FOUND));
       },
       "BLOCK_NOT_FOUND"},
      {"refusal with its text", [](Request& r) { r.refuse("INVALID_INPUT", "{}"); },
       "INVALID_INPUT"},
      {"error reply handed over as ok: sent, ok, and said as a fault",
       [](Request& r) { r.reply(refusal(ErrorCode::CONFLICT)); }, nullptr},
      {"ok text that reads like a refusal",
       [](Request& r) { r.reply_text(refusal(ErrorCode::CONFLICT).dump()); }, nullptr},
      {"parts, one reading like a refusal, then complete",
       [](Request& r) {
         r.send_part(kOk);
         r.send_part(refusal(ErrorCode::IO_ERROR));
         r.reply(kOk);
       },
       nullptr},
      {"answered twice: the second reply is not sent",
       [](Request& r) {
         r.reply(kOk);
         r.refuse(ErrorCode::CONFLICT, refusal(ErrorCode::CONFLICT));
         r.refuse("INVALID_INPUT", "{}");
         r.finish_unanswered();
       },
       nullptr},
      {"no reply due", [](Request& r) { r.no_reply_due(); }, nullptr},
  };
  test::RecordingSession client;
  std::string faults;
  {
    test::StderrCapture stderr_lines;
    for (const auto& c : cases) c.answer(*take(client.session()));
    faults = stderr_lines.text();
  }
  // Each reply past the first is the node's fault, and so is an error reply
  // answered as ok: both said on standard error.
  EXPECT_EQ(count_of(faults, "not sent (a fault of the node)"), 2u) << faults;
  EXPECT_EQ(count_of(faults, "answered as ok (a fault of the node)"), 1u) << faults;
  // One last reply each but for no_reply_due, and the two parts; a
  // refusal's reply goes out as it was built.
  const std::vector<std::string> texts = client.texts();
  ASSERT_EQ(texts.size(), 9u);
  EXPECT_EQ(texts[1], refusal(ErrorCode::BLOCK_NOT_FOUND).dump());
  const auto written = lines();
  ASSERT_EQ(written.size(), std::size(cases));
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(written[i].at("ok"), cases[i].code == nullptr);
    if (cases[i].code) {
      EXPECT_EQ(written[i].at("error_code"), cases[i].code);
    }
    EXPECT_FALSE(written[i].contains("dropped"));
  }
}

// A request let go of without its last reply: a chunk frame needs none, a
// message is a fault; one whose connection stopped taking replies is
// dropped with the connection's cause, never ok, and so is a reply that
// comes after that.
TEST_F(RequestTest, UnansweredAndLateRequestsAreDroppedWithWhy) {
  test::RecordingSession open;
  take(open.session(), Request::Kind::chunk_frame);
  take(open.session(), Request::Kind::message);
  test::RecordingSession overflowed;
  const Request::Pointer late = take(overflowed.session());
  const Request::Pointer frame = take(overflowed.session(), Request::Kind::chunk_frame);
  overflowed.session()->close_for_overflow();
  late->reply(kOk);
  frame->finish_unanswered();
  const auto written = lines();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0].at("ok"), true);
  EXPECT_EQ(written[1].at("error_code"), "dropped");
  EXPECT_EQ(written[1].at("dropped"), "unanswered");
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(written[i].at("ok"), false);
    EXPECT_EQ(written[i].at("error_code"), "dropped");
    EXPECT_EQ(written[i].at("dropped"), "closed 1008");
  }
}

// Finishing lets go of what the request holds at once, copies of the
// request kept or not; a copy made with a hold keeps the hold as long as
// itself.
TEST_F(RequestTest, FinishingLetsGoOfTheCountsItHolds) {
  test::RecordingSession client;
  auto answered = std::make_shared<int>(1);
  auto in_flight = std::make_shared<int>(2);
  const std::weak_ptr<int> answered_watch = answered, in_flight_watch = in_flight;
  const Request::Pointer request =
      take(client.session(), Request::Kind::message, {std::move(answered), std::move(in_flight)});
  auto hold = std::make_shared<int>(3);
  const std::weak_ptr<int> hold_watch = hold;
  Request::Pointer held = Request::with_hold(request, std::move(hold));
  EXPECT_EQ(requests_->size(), 1u);
  held->reply(kOk);
  EXPECT_TRUE(answered_watch.expired());
  EXPECT_TRUE(in_flight_watch.expired());
  EXPECT_FALSE(hold_watch.expired());
  EXPECT_EQ(requests_->size(), 0u);
  held.reset();
  EXPECT_TRUE(hold_watch.expired());
  EXPECT_EQ(lines().size(), 1u);
}

// Through a real connection: a request open when its client goes is
// written dropped ("client closed") when the connection ends, though its
// handler still holds it; the later reply changes nothing.
TEST_F(RequestTest, ConnectionEndDropsTheRequestsItStillHolds) {
  MessageRouter router;
  router.request_logger = logger_.get();
  std::mutex mutex;
  Request::Pointer pending;
  router.register_handler(protocol::MessageType::Read,
                          [&](Request::Pointer request, json&) {
                            std::lock_guard lock(mutex);
                            pending = std::move(request);
                          });
  router.register_handler(protocol::MessageType::Ping,
                          [](Request::Pointer request, json&) { request->reply(kOk); });
  transport::WsSession::Handlers handlers;
  handlers.on_text = [&](const transport::WsSession::Pointer& session, std::string text) {
    router.dispatch(session, text, requests_);
  };
  handlers.on_close = [&](const transport::WsSession::Pointer&) { requests_->drop_all(); };
  qel::test::WsTestServer server(qel::test::WsTestServer::Setup{handlers});
  qel::test::WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.send_text(R"({"action":"read","protocol":"v3","block_id":"00000000000000a1"})");
  client.send_text(R"({"action":"ping","request_id":"p"})");
  EXPECT_EQ(json::parse(client.read().data), kOk);
  client.close();
  ASSERT_TRUE(qel::test::WsTestServer::wait_for([&] { return server.closes.load() == 1; }));
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(pending);
    pending->reply(kOk);
    pending.reset();
  }
  const auto written = lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].at("action"), "ping");
  EXPECT_EQ(written[0].at("ok"), true);
  EXPECT_EQ(written[1].at("action"), "read");
  EXPECT_EQ(written[1].at("error_code"), "dropped");
  EXPECT_EQ(written[1].at("dropped"), "client closed");
}

}  // namespace
}  // namespace qel::business
