// The session registry and the per-connection callbacks: state from open to
// close, limiter slots given back, traffic logged, text handed on.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/session_callbacks.h"
#include "app/session_registry.h"
#include "telemetry/json_writer.h"
#include "telemetry/metrics_collector.h"
#include "telemetry/ws_session_logger.h"
#include "tests/telemetry/temp_dir.h"
#include "transport/connection_limiter.h"
#include "telemetry/mutex_lock.h"

namespace qel::app {
namespace {

using business::SessionState;
using telemetry::testing::TempDir;

// Sets only the id and the remote address, which is all the registry tests look at.
std::shared_ptr<SessionState> state_at(const std::string& id, const std::string& remote) {
  return std::make_shared<SessionState>(id, remote);
}

TEST(SessionRegistry, FindInsertEraseAndReplace) {
  SessionRegistry registry;
  EXPECT_EQ(registry.find("a"), nullptr);

  auto first = state_at("a", "10.0.0.1:1");
  registry.insert("a", first);
  EXPECT_EQ(registry.find("a"), first);

  // A second session reporting the same id replaces the first one's state.
  auto second = state_at("a", "10.0.0.2:2");
  registry.insert("a", second);
  EXPECT_EQ(registry.find("a"), second);
  // The count of one is the test's own pointer: the registry must let go of the replaced state, or
  // it would live on unseen.
  EXPECT_EQ(first.use_count(), 1);

  registry.erase("a");
  EXPECT_EQ(registry.find("a"), nullptr);
  registry.erase("a");  // absent: nothing happens
  EXPECT_EQ(registry.size(), 0u);
}

TEST(SessionRegistry, RemoteAddressesLeaveOutEmptyOnes) {
  SessionRegistry registry;
  registry.insert("a", state_at("a", "10.0.0.1:1"));
  // This session stays registered; only its empty address is left out of the list. The matcher
  // ignores order, so the registry may return addresses in any.
  registry.insert("b", state_at("b", ""));
  registry.insert("c", state_at("c", "10.0.0.3:3"));
  EXPECT_THAT(registry.remote_addresses(),
              ::testing::UnorderedElementsAre("10.0.0.1:1", "10.0.0.3:3"));
}

TEST(SessionRegistry, StateFoundBeforeEraseOutlivesIt) {
  SessionRegistry registry;
  registry.insert("a", state_at("a", ""));
  // The shared pointer taken here keeps the state alive once the registry has dropped its own, as
  // when a connection closes while a request still uses its state.
  auto held = registry.find("a");
  registry.erase("a");
  ASSERT_NE(held, nullptr);
  // Declared after held, so the lock is released before the pointer goes and the mutex is not
  // destroyed while locked.
  telemetry::MutexLock lock(held->mutex);
  held->append_streams["0123456789abcdef"] = {};
  EXPECT_EQ(held->append_streams.size(), 1u);
}

TEST(SessionRegistry, ConcurrentUseKeepsEveryEntry) {
  SessionRegistry registry;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 500; ++i) {
        // The thread number in the id keeps the threads' entries apart, so no insert replaces
        // another's. Each thread erases its 250 even ones and leaves 250, which makes 1000 in the
        // end.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        registry.insert(id, state_at(id, "addr"));
        if (i % 2 == 0) registry.erase(id);
        // The result is dropped: the call is there to walk the entries while other threads insert
        // and erase.
        registry.remote_addresses();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(registry.size(), 4u * 250u);
}

// Drives the callbacks by direct calls, with no server or network. Dispatches are recorded in
// vectors, and traffic goes through a real logger and writer to a file that the tests read back.
// The vectors have no lock because the callbacks run on the test's own thread.
class SessionCallbacksTest : public ::testing::Test {
 protected:
  SessionCallbacksTest()
      : writer_(dir_.path(), 1000, 16, 1, nullptr),
        logger_(std::make_shared<telemetry::WsSessionLogger>(&writer_, 100, 200)) {
    writer_.start();
    SessionCallbacks::Parts parts;
    // Records the message instead of answering it, as serialised text so that a test can compare
    // it with a plain string.
    parts.dispatch = [this](const transport::WsSession::Pointer& session,
                            nlohmann::json message, std::string_view,
                            const std::shared_ptr<business::OpenRequests>&) {
      dispatched_.emplace_back(session->id(), message.dump());
    };
    parts.binary_dispatch = [this](const transport::WsSession::Pointer& session,
                                   const std::vector<std::uint8_t>& message,
                                   const std::shared_ptr<business::OpenRequests>&) {
      binary_dispatched_.emplace_back(session->id(), message);
    };
    parts.registry = registry_;
    parts.limiter = limiter_;
    parts.session_logger = logger_;
    parts.metrics = metrics_;
    callbacks_ = std::make_shared<SessionCallbacks>(std::move(parts));
  }

  // A session on an unconnected socket: enough for the callbacks, which only
  // read its id and remote address.
  transport::WsSession::Pointer make_session() {
    return std::make_shared<transport::WsSession>(boost::asio::ip::tcp::socket(io_), nullptr, 4,
                                                  nullptr);
  }

  // Stops the writer before reading so that the file is complete. Call it last in a test, after
  // the callbacks whose records are wanted.
  std::vector<nlohmann::json> session_log() {
    writer_.stop();
    return telemetry::testing::read_jsonl(dir_.file("ws_sessions.jsonl"));
  }

  TempDir dir_;
  boost::asio::io_context io_;
  // Declared after dir_, whose path it takes, and before logger_, which holds a plain pointer to
  // it. Members are destroyed in reverse, so this order keeps the writer alive as long as the
  // fixture's logger pointer.
  telemetry::JsonWriter writer_;
  std::shared_ptr<telemetry::WsSessionLogger> logger_;
  std::shared_ptr<SessionRegistry> registry_ = std::make_shared<SessionRegistry>();
  std::shared_ptr<transport::ConnectionLimiter> limiter_ =
      std::make_shared<transport::ConnectionLimiter>(10, 10);
  std::shared_ptr<telemetry::MetricsCollector> metrics_ =
      std::make_shared<telemetry::MetricsCollector>();
  std::vector<std::pair<std::string, std::string>> dispatched_;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> binary_dispatched_;
  std::shared_ptr<SessionCallbacks> callbacks_;
};

TEST_F(SessionCallbacksTest, OpenRegistersStateAndCloseReleasesEverything) {
  auto session = make_session();
  // Taken by hand because opening a session does not go through admission here; without it the
  // total of zero after the close would prove nothing.
  ASSERT_TRUE(limiter_->try_acquire(session->remote_address()));  // as admission did

  callbacks_->on_session_open(session);
  auto state = registry_->find(session->id());
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->session_id, session->id());
  EXPECT_EQ(metrics_->connections_total.load(), 1u);

  callbacks_->on_text(session, R"({"action":"ping"})");
  // Checked straight after the call: a message this small is dispatched before on_text returns.
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(dispatched_[0].first, session->id());
  EXPECT_EQ(dispatched_[0].second, R"({"action":"ping"})");

  callbacks_->on_send(session, R"({"status":"ok"})", false);
  callbacks_->on_close(session);
  EXPECT_EQ(registry_->find(session->id()), nullptr);
  EXPECT_EQ(limiter_->total(), 0u);
  EXPECT_EQ(metrics_->disconnections.load(), 1u);

  std::vector<std::string> types;
  for (const auto& record : session_log()) types.push_back(record.value("type", ""));
  // The order matters too: the connection's record comes first and its end last, with the received
  // message before the sent one.
  EXPECT_THAT(types, ::testing::ElementsAre("connect", "in", "out", "disconnect"));
}

TEST_F(SessionCallbacksTest, BinaryMessagesAreLoggedThenHandedToTheBinaryDispatch) {
  auto session = make_session();
  callbacks_->on_session_open(session);
  const std::vector<std::uint8_t> frame{'Q', 'E', 'L', 'W'};
  callbacks_->on_binary(session, frame);
  EXPECT_TRUE(dispatched_.empty());
  ASSERT_EQ(binary_dispatched_.size(), 1u);
  EXPECT_EQ(binary_dispatched_[0].first, session->id());
  EXPECT_EQ(binary_dispatched_[0].second, frame);
  const auto log = session_log();
  // The first record is the connect from opening the session, so the binary message is at index 1.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].value("type", ""), "in");
  EXPECT_EQ(log[1].value("binary", false), true);
}

// Binary messages, received or sent, are logged by their own size on both
// sides of the 4096-byte mark.
TEST_F(SessionCallbacksTest, BinaryMessagesAreLoggedWithTheirOwnSize) {
  // Covers the empty message, a tiny one, both neighbours of the mark and the mark itself, and one
  // far above it.
  const std::vector<std::size_t> sizes{0, 5, 4095, 4096, 4097, 100000};
  auto session = make_session();
  callbacks_->on_session_open(session);
  for (const std::size_t size : sizes) {
    callbacks_->on_binary(session, std::vector<std::uint8_t>(size, 'Q'));
    callbacks_->on_send(session, std::string(size, 'D'), true);
  }
  const auto log = session_log();
  // One connect record, then an in and an out for each size: 1 + 2 * 6 = 13. For 4096, at index 3,
  // they are log[7] and log[8].
  ASSERT_EQ(log.size(), 1 + 2 * sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::size_t size = sizes[i];
    for (const auto& [record, type] :
         {std::pair{log[1 + 2 * i], "in"}, std::pair{log[2 + 2 * i], "out"}}) {
      EXPECT_EQ(record.value("type", ""), type) << size;
      EXPECT_EQ(record.value("binary", false), true) << type << " " << size;
      EXPECT_EQ(record.value("body", ""), "(binary " + std::to_string(size) + " bytes)")
          << type << " " << size;
      // The default of 1 is not among the sizes, so a record lacking the field fails even for the
      // empty message.
      EXPECT_EQ(record.value("original_size", std::size_t{1}), size) << type << " " << size;
      // The default is the opposite of the expected value, so a missing field fails as well. Even
      // 5 bytes count as truncated, since the body holds "(binary 5 bytes)" in place of the data;
      // only the empty message does not.
      EXPECT_EQ(record.value("truncated", size == 0), size != 0) << type << " " << size;
    }
  }
}

}  // namespace
}  // namespace qel::app
