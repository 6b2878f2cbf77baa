#include "app/session_callbacks.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/session_registry.h"
#include "transport/memory_room.h"
#include "transport/spill_space.h"
#include "telemetry/ws_session_logger.h"
#include "tests/support/ws_test_client.h"
#include "tests/transport/ws_test_server.h"
#include "transport/connection_limiter.h"

// A text message over SessionCallbacks::kStrandParseMax is parsed on the
// parse workers and dispatched back on its connection's strand: the
// messages behind it, text or binary, are dispatched after it, and a
// connection that ends while it is parsed ends once, after the parse. The
// same holds for messages received on disk.

namespace qel::app {
namespace {

using test::WsTestClient;
using test::WsTestServer;

const std::string kLarge = nlohmann::json{
    {"action", "large"},
    {"pad", std::string(SessionCallbacks::kStrandParseMax, 'p')}}.dump();

// The callbacks under test, with parse workers run only when the test says
// so: a large message's parse waits until then.
class ParsedOffTheStrand : public ::testing::Test {
 protected:
  // `spill_dir` set: messages of more than 64 KiB are received on disk.
  explicit ParsedOffTheStrand(const std::string& spill_dir = "") {
    SessionCallbacks::Parts parts;
    if (!spill_dir.empty()) {
      parts.memory_room = std::make_shared<transport::MemoryRoom>(64 << 10);
      parts.spill_space = spill_space_ = std::make_shared<transport::SpillSpace>(spill_dir, 1 << 30);
    }
    parts.dispatch = [this](const transport::WsSession::Pointer& session, nlohmann::json message,
                            std::string_view, const std::shared_ptr<business::OpenRequests>&) {
      const std::string action = message.value("action", "?");
      note(action);
      if (action == "throw") throw std::runtime_error("dispatch broke");
      session->send_text(action);
    };
    parts.binary_dispatch = [this](const transport::WsSession::Pointer& session,
                                   const std::vector<std::uint8_t>& message,
                                   const std::shared_ptr<business::OpenRequests>&) {
      note(std::string(message.begin(), message.end()));
      session->send_binary(message);
    };
    parts.registry = registry_;
    parts.limiter = std::make_shared<transport::ConnectionLimiter>(100, 100);
    parts.session_logger = std::make_shared<telemetry::WsSessionLogger>(nullptr, 100, 100);
    parts.parse_workers = workers_.get_executor();
    callbacks_ = std::make_shared<SessionCallbacks>(std::move(parts));
    WsTestServer::Setup setup;
    setup.on_open = [this](const transport::WsSession::Pointer& session) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        session_ = session;
      }
      callbacks_->on_session_open(session);
    };
    server_ = std::make_unique<WsTestServer>(setup);
  }

  ~ParsedOffTheStrand() override {
    work_.reset();
    if (worker_.joinable()) worker_.join();
    server_.reset();
  }

  void note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    dispatched_.push_back(what);
  }
  std::vector<std::string> dispatched() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dispatched_;
  }
  transport::WsSession::Pointer session() {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_.lock();
  }
  void run_workers() {
    worker_ = std::thread([this] { workers_.run(); });
  }

  boost::asio::io_context workers_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(workers_);
  std::thread worker_;
  std::shared_ptr<SessionRegistry> registry_ = std::make_shared<SessionRegistry>();
  std::shared_ptr<transport::SpillSpace> spill_space_;
  std::shared_ptr<SessionCallbacks> callbacks_;
  std::unique_ptr<WsTestServer> server_;
  std::mutex mutex_;
  std::vector<std::string> dispatched_;
  std::weak_ptr<transport::WsSession> session_;
};

// The same callbacks with every message of more than 64 KiB spilled.
class SpilledAndParsedOffTheStrand : public ParsedOffTheStrand {
 protected:
  SpilledAndParsedOffTheStrand() : ParsedOffTheStrand(dir_.path) {}
  struct Dir {
    Dir() {
      std::string pattern = (std::filesystem::temp_directory_path() / "qel-spill-XXXXXX").string();
      if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Dir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::string path;
  };
  static Dir dir_;
};

SpilledAndParsedOffTheStrand::Dir SpilledAndParsedOffTheStrand::dir_;

TEST_F(ParsedOffTheStrand, MessagesBehindALargeOneAreDispatchedAndAnsweredAfterIt) {
  WsTestClient client;
  ASSERT_FALSE(client.connect(server_->port()));
  client.send_text(R"({"action":"small before"})");
  client.send_text(kLarge);
  client.send_text(R"({"action":"small after"})");
  client.send_binary("chunk");
  ASSERT_TRUE(WsTestServer::wait_for([&] { return dispatched().size() == 1; }));
  run_workers();
  for (const char* expected : {"small before", "large", "small after", "chunk"}) {
    const auto reply = client.read();
    ASSERT_TRUE(reply.ok) << expected;
    EXPECT_EQ(reply.data, expected);
  }
  EXPECT_EQ(dispatched(),
            (std::vector<std::string>{"small before", "large", "small after", "chunk"}));
}

// Closed by the node while parsed: nothing is dispatched (no answer could
// go out). Reset by the client: the message is dispatched if it was read
// whole, its answer dropped; nothing behind it. Either way the connection's
// state goes once and the session is freed.
TEST_F(ParsedOffTheStrand, ConnectionEndingWhileParsedEndsOnceAfterTheParse) {
  for (const bool node_closes : {true, false}) {
    dispatched_.clear();
    WsTestClient client;
    ASSERT_FALSE(client.connect(server_->port())) << node_closes;
    client.send_text(kLarge);
    client.send_text(R"({"action":"never"})");
    ASSERT_TRUE(WsTestServer::wait_for([&] { return registry_->size() == 1; })) << node_closes;
    if (node_closes) {
      // The close goes out at once, parse or not.
      session()->close(1001, "going away");
      EXPECT_EQ(client.read().close_code, 1001);
    } else {
      client.reset();
    }
    if (!worker_.joinable()) run_workers();
    ASSERT_TRUE(WsTestServer::wait_for([&] { return registry_->size() == 0; })) << node_closes;
    const std::vector<std::string> seen = dispatched();
    EXPECT_TRUE(seen.empty() || (!node_closes && seen == std::vector<std::string>{"large"}))
        << node_closes << " " << seen.size();
    EXPECT_TRUE(WsTestServer::wait_for([&] { return session() == nullptr; })) << node_closes;
  }
}

// A dispatch that throws closes the connection with 1011 whether its
// message was parsed on the strand or off it, and nothing behind the
// message is dispatched.
TEST_F(ParsedOffTheStrand, ThrowingDispatchClosesWithInternalError) {
  run_workers();
  const std::string large_throw =
      nlohmann::json{{"action", "throw"},
                     {"pad", std::string(SessionCallbacks::kStrandParseMax, 'p')}}.dump();
  for (const std::string& text : {std::string(R"({"action":"throw"})"), large_throw}) {
    const bool large = text.size() > SessionCallbacks::kStrandParseMax;
    dispatched_.clear();
    WsTestClient client;
    ASSERT_FALSE(client.connect(server_->port())) << large;
    client.send_text(text);
    client.send_text(R"({"action":"never"})");
    EXPECT_EQ(client.read().close_code, 1011) << large;
    ASSERT_TRUE(WsTestServer::wait_for([&] { return registry_->size() == 0; })) << large;
    EXPECT_EQ(dispatched(), std::vector<std::string>{"throw"}) << large;
  }
}

// Spilled (written by the workers), a large text message is parsed off the
// strand from its mapped file and a binary one handed on as a copy; both
// are answered in order with the messages around them, and nothing stays
// on disk.
TEST_F(SpilledAndParsedOffTheStrand, MessagesFromDiskAreDispatchedInOrder) {
  const std::string chunk(200 << 10, 'c');
  // The workers write the spill files and parse.
  run_workers();
  WsTestClient client;
  ASSERT_FALSE(client.connect(server_->port()));
  client.send_text(R"({"action":"small before"})");
  client.send_text(kLarge);
  client.send_binary(chunk);
  client.send_text(R"({"action":"small after"})");
  for (const std::string& expected : {std::string("small before"), std::string("large"), chunk,
                                      std::string("small after")}) {
    const auto reply = client.read();
    ASSERT_TRUE(reply.ok) << expected.size();
    EXPECT_TRUE(reply.data == expected) << reply.data.size();
  }
  EXPECT_TRUE(WsTestServer::wait_for([&] { return spill_space_->held() == 0; }));
}

}  // namespace
}  // namespace qel::app
