// The send calls' front: a message sent once the connection takes no more
// is dropped with the end cause, recorded, and gives its bytes back; a
// message past the byte bound closes the connection once.

#include "transport/outgoing_handoff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

namespace qel::transport {
namespace {

namespace asio = boost::asio;

// A handoff in front of a queue whose connection is never opened: nothing
// here may reach the socket.
class OutgoingHandoffTest : public ::testing::Test {
 protected:
  // The queue and the handoff are given the same account, so held() covers the bytes of both.
  // Without an argument the account is unbounded, and no send can overflow it. hooks() runs while
  // handoff_ is still being built, which works because its lambdas only capture `this` and look at
  // handoff_ when called.
  explicit OutgoingHandoffTest(std::uint64_t max_bytes = OutboundAccount::kUnbounded)
      : outbound_(std::make_shared<OutboundAccount>(max_bytes)),
        queue_(stream_, outbound_, 16, queue_events()),
        handoff_(queue_, strand_, outbound_, 16, hooks()) {
    handoff_.set_record(
        [this](const std::string& frame, bool) { records_.push_back(frame); }, false);
  }

  OutgoingQueue::Events queue_events() {
    OutgoingQueue::Events events;
    // Empty is enough here: the fixture itself owns the queue and the handoff, and both outlive
    // the io_.run() in the test body.
    events.keep_alive = [] { return std::shared_ptr<void>(); };
    events.drop_cause = [this] { return end_cause(); };
    events.written = [] { return std::uint64_t{0}; };
    events.delivered = [] { return std::uint64_t{0}; };
    return events;
  }

  OutgoingHandoff::Hooks hooks() {
    OutgoingHandoff::Hooks hooks;
    hooks.keep_alive = [] { return std::shared_ptr<void>(); };
    hooks.end_cause = [this] { return end_cause(); };
    hooks.closing = [this] { return !handoff_.accepting(); };
    // Nothing is closed, the call is only noted, code and reason joined: 1008 with "Write queue
    // overflow" becomes "1008 Write queue overflow".
    hooks.close = [this](std::uint16_t code, const std::string& reason) {
      closes_.push_back(std::to_string(code) + " " + reason);
    };
    hooks.log = [this](const std::string& line) { lines_.push_back(line); };
    return hooks;
  }

  // Serves as the cause for both the queue and the handoff, so an outcome reads the same whichever
  // of them drops the message. It is empty while sends are accepted; after stop_accepting(1013) it
  // is "closed 1013".
  std::string end_cause() const {
    if (handoff_.accepting()) return {};
    return "closed " + std::to_string(handoff_.own_close_code());
  }

  SendDone remember() {
    return [this](const std::string& dropped) { outcomes_.push_back(dropped); };
  }

  // The order of these members matters: strand_ and stream_ are built from io_, queue_ from
  // stream_ and outbound_, and handoff_ from queue_ and strand_.
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
  OutgoingQueue::Stream stream_{asio::ip::tcp::socket(io_)};
  std::shared_ptr<OutboundAccount> outbound_;
  OutgoingQueue queue_;
  OutgoingHandoff handoff_;
  std::vector<std::string> records_;
  std::vector<std::string> outcomes_;
  std::vector<std::string> closes_;
  std::vector<std::string> lines_;
};

// The account is passed along because two of the calls take bytes that their caller has already
// counted in it.
struct SendCase {
  const char* name;
  std::function<void(OutgoingHandoff&, OutboundAccount&, SendDone)> send;
};

class SendWhileClosingTest : public OutgoingHandoffTest,
                             public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendWhileClosingTest, DropsWithTheEndCauseRecordsAndGivesBytesBack) {
  handoff_.stop_accepting(1013);
  GetParam().send(handoff_, *outbound_, remember());
  // The results are checked only once the context has run out of work, so whatever the send posted
  // has been handled.
  io_.run();

  EXPECT_EQ(outcomes_, std::vector<std::string>{"closed 1013"});
  EXPECT_EQ(records_, std::vector<std::string>{"reply"});
  // The reserved cases count 64 bytes for a five-byte "reply". The whole reservation must come
  // back; returning just the text's length would leave 59 held.
  EXPECT_EQ(outbound_->held(), 0u);
  EXPECT_EQ(handoff_.posted(), 0u);
  EXPECT_TRUE(closes_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    EverySendCall, SendWhileClosingTest,
    ::testing::Values(
        SendCase{"Text",
                 [](OutgoingHandoff& h, OutboundAccount&, SendDone done) {
                   h.send_text(std::string("reply"), std::move(done));
                 }},
        SendCase{"Binary",
                 [](OutgoingHandoff& h, OutboundAccount&, SendDone done) {
                   h.send_binary({'r', 'e', 'p', 'l', 'y'}, std::move(done));
                 }},
        SendCase{"ReservedText",
                 [](OutgoingHandoff& h, OutboundAccount& outbound, SendDone done) {
                   outbound.force_add(64);
                   h.send_text(std::string("reply"), 64, std::move(done));
                 }},
        SendCase{"Stream",
                 [](OutgoingHandoff& h, OutboundAccount& outbound, SendDone done) {
                   outbound.force_add(64);
                   OutgoingStream stream;
                   // A stream has no single text to record, so the preview is what must show up in
                   // records_.
                   stream.preview = "reply";
                   h.send_stream(std::move(stream), 64, std::move(done));
                 }}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return info.param.name; });

class OverflowTest : public OutgoingHandoffTest {
 protected:
  // With 8 bytes allowed, the first message of the test (22 bytes) is past the bound by itself,
  // while "the next" is exactly 8 and is dropped because the handoff has already stopped
  // accepting.
  OverflowTest() : OutgoingHandoffTest(8) {}
};

TEST_F(OverflowTest, APastTheBoundSendClosesOnceAndLaterSendsAreDropped) {
  handoff_.send_text(std::string("a reply past the bound"), remember());
  handoff_.send_text(std::string("the next"), remember());
  // Adds a second entry to closes_ but no second log line.
  handoff_.close_for_overflow();  // a handler's own look at the bound
  io_.run();

  EXPECT_EQ(outcomes_, (std::vector<std::string>{"closed 1008", "closed 1008"}));
  EXPECT_EQ(records_, (std::vector<std::string>{"a reply past the bound", "the next"}));
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "write queue overflow (limit=8 bytes), closing 1008"});
  // Each call posts the close; the session's close counts only the first.
  EXPECT_EQ(closes_, (std::vector<std::string>{"1008 Write queue overflow",
                                               "1008 Write queue overflow"}));
  EXPECT_EQ(outbound_->held(), 0u);
  EXPECT_EQ(handoff_.posted(), 0u);
}

}  // namespace
}  // namespace qel::transport
