// The sending side's acknowledgement looks: a message is done once the peer
// acknowledged its last byte, one look at the socket serves every message
// written while it is due, and nothing is looked at once nothing waits.

#include "transport/outgoing_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

namespace qel::transport {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::uint64_t kNothing = 0;
constexpr std::uint64_t kEverything = ~std::uint64_t{0};

// A queue on an open WebSocket connection whose client reads nothing, run
// on this thread; the peer's acknowledgements are what `delivered` says.
class OutgoingQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // A fresh connection and queue.
  void open() {
    queue_.reset();
    server_.reset();
    client_ = std::make_unique<websocket::stream<tcp::socket>>(io_);
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_->next_layer().connect(acceptor.local_endpoint());
    server_ = std::make_unique<OutgoingQueue::Stream>(acceptor.accept());
    int opened = 0;
    server_->async_accept([&](boost::beast::error_code ec) { opened += !ec; });
    client_->async_handshake("127.0.0.1", "/",
                             [&](boost::beast::error_code ec) { opened += !ec; });
    ASSERT_TRUE(run_until([&] { return opened == 2; }));

    OutgoingQueue::Events events;
    events.keep_alive = [] { return std::shared_ptr<void>(); };
    events.drop_cause = [] { return std::string("client closed"); };
    events.written = [this] {
      return boost::beast::get_lowest_layer(*server_).rate_policy().written();
    };
    events.delivered = [this] {
      ++looks_;
      return delivered_;
    };
    queue_ = std::make_unique<OutgoingQueue>(*server_, std::make_shared<OutboundAccount>(), 1024,
                                             std::move(events));
  }

  void push(int count) {
    for (int i = 0; i < count; ++i) {
      OutgoingQueue::Message message;
      message.text = "reply " + std::to_string(i);
      message.done = [this](const std::string& dropped) { outcomes_.push_back(dropped); };
      ASSERT_NE(queue_->push(message), nullptr);
    }
  }

  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  asio::io_context io_;
  std::unique_ptr<websocket::stream<tcp::socket>> client_;
  std::unique_ptr<OutgoingQueue::Stream> server_;
  std::unique_ptr<OutgoingQueue> queue_;
  std::uint64_t delivered_ = kNothing;
  int looks_ = 0;
  std::vector<std::string> outcomes_;
};

TEST_F(OutgoingQueueTest, OneLookServesEveryMessageWrittenWhileItIsDue) {
  constexpr int kMessages = 100;
  push(kMessages);
  ASSERT_TRUE(run_until([&] { return queue_->empty(); }));
  // One look per message before; now the first, and the timer's while
  // the peer takes nothing, backing off.
  EXPECT_LT(looks_, kMessages / 4);
  EXPECT_TRUE(outcomes_.empty());

  delivered_ = kEverything;
  ASSERT_TRUE(run_until([&] { return outcomes_.size() == kMessages; }));
  EXPECT_EQ(outcomes_, std::vector<std::string>(kMessages, ""));
  // Nothing waits: no look more.
  const int looks = looks_;
  io_.restart();
  io_.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(looks_, looks);
}

// The connection's end: what the peer acknowledged is done, the rest is
// dropped with the connection's cause, whether or not a look was due.
TEST_F(OutgoingQueueTest, AtTheEndWhatThePeerDidNotAcknowledgeIsDropped) {
  struct Case {
    const char* name;
    std::uint64_t delivered;
    std::string outcome;
  };
  const Case cases[] = {
      {"acknowledged", kEverything, ""},
      {"not acknowledged", kNothing, "client closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outcomes_.clear();
    delivered_ = kNothing;
    push(3);
    ASSERT_TRUE(run_until([&] { return queue_->empty(); }));
    delivered_ = c.delivered;
    queue_->stop();
    queue_->settle();
    EXPECT_EQ(outcomes_, std::vector<std::string>(3, c.outcome));
    // Written after the end: looked at at once.
    outcomes_.clear();
    push(1);
    ASSERT_TRUE(run_until([&] { return !outcomes_.empty(); }));
    EXPECT_EQ(outcomes_, std::vector<std::string>{c.outcome});
    open();
  }
}

}  // namespace
}  // namespace qel::transport
