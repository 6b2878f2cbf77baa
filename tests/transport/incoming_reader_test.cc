/*
 * Drives an IncomingReader over a real loopback WebSocket connection and checks what it hands on,
 * refuses or drops. ReaderRig accepts one client and runs the reader on its own I/O thread, while
 * the test thread sends through a WsTestClient. The reader's hooks append to a Record guarded by a
 * mutex, and the tests poll copies of it until the expected counts appear. Anything that touches
 * the reader or its stream is posted to the I/O thread. One parameterized suite sends messages to
 * an open reader, the other sends small and larger texts after the reader was told to stop taking.
 */
#include "transport/incoming_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "tests/support/eventually.h"
#include "tests/support/ws_test_client.h"

namespace qel::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using test::eventually;
using test::WsTestClient;

// Short so that the stalled case ends soon. The drop text that case expects spells out 300 ms, so
// the two change together.
constexpr auto kMessageTimeout = 300ms;

// One accepted connection whose reading is an IncomingReader, its hooks
// recorded as a session would act on them, on an I/O thread of its own.
class ReaderRig {
 public:
  // Port 0 lets the system pick a free port, which port() then reports to the client.
  ReaderRig() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.async_accept([this](beast::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      stream_ = std::make_unique<IncomingReader::Stream>(std::move(socket));
      // Zero lifts Beast's own message limit, so a message that is too big reaches the reader's
      // check instead of failing inside the stream.
      stream_->read_message_max(0);
      stream_->async_accept([this](beast::error_code ec) {
        if (ec) return;
        reader_ = std::make_unique<IncomingReader>(*stream_, kMessageTimeout, hooks());
        reader_->start();
      });
    });
    // Started only after the accept is pending, since run() returns at once when the context has
    // no work.
    thread_ = std::thread([this] { io_.run(); });
  }

  ~ReaderRig() {
    asio::post(io_, [this] {
      if (reader_) reader_->stop();
      beast::error_code ignored;
      if (stream_) beast::get_lowest_layer(*stream_).socket().close(ignored);
    });
    io_.stop();
    // The handlers capture this, so the thread has to end before the members they use are
    // destroyed.
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Runs `call` on the I/O thread once the reader is up, and waits for it.
  template <typename Result>
  Result on_io(std::function<Result(IncomingReader&, IncomingReader::Stream&)> call) {
    // Blocks the caller until the I/O thread has run the call, so calling it from that thread
    // would deadlock. The wait also keeps the by-reference captures below valid. Result cannot be
    // void, because the call's value is passed to set_value.
    EXPECT_TRUE(eventually([this] { return ready(); }));
    std::promise<Result> result;
    asio::post(io_, [&] { result.set_value(call(*reader_, *stream_)); });
    return result.get_future().get();
  }

  std::uint64_t bytes_read() {
    // Counted at the socket layer, so frame headers are included as well as payloads.
    return on_io<std::uint64_t>([](IncomingReader&, IncomingReader::Stream& stream) {
      return beast::get_lowest_layer(stream).rate_policy().read();
    });
  }

  struct Record {
    std::vector<std::string> texts;
    std::vector<std::string> late;
    std::vector<std::uint16_t> closes;
    std::vector<std::string> drops;
    std::vector<std::string> logs;
    bool read_failed = false;
  };
  // Returns a copy taken under the lock, so a test can inspect it while the I/O thread keeps
  // recording.
  Record record() {
    std::lock_guard lock(mutex_);
    return record_;
  }

 private:
  bool ready() {
    return on_io_unchecked([this] { return reader_ != nullptr; });
  }
  // Does not wait for the reader to exist. ready() needs this one, because going through on_io
  // would call ready() again without end.
  bool on_io_unchecked(std::function<bool()> call) {
    std::promise<bool> result;
    asio::post(io_, [&] { result.set_value(call()); });
    return result.get_future().get();
  }

  IncomingReader::Hooks hooks() {
    IncomingReader::Hooks hooks;
    hooks.keep_alive = [] { return std::shared_ptr<void>(); };
    hooks.run_callback = [](const std::function<void()>& handling) {
      handling();
      return true;
    };
    hooks.on_text = [this](std::string text) { add(&Record::texts, std::move(text)); };
    // Binary messages land in the same list as texts, in order of arrival.
    hooks.on_binary = [this](std::vector<std::uint8_t> bytes) {
      add(&Record::texts, std::string(bytes.begin(), bytes.end()));
    };
    hooks.on_spilled = [](SpilledMessage) {};
    // Always willing, which leaves it to the reader and the close code whether a late text is
    // taken.
    hooks.takes_late_text = [] { return true; };
    hooks.late_text = [this](std::string text) { add(&Record::late, std::move(text)); };
    hooks.read_failed = [this](const beast::error_code&, bool) {
      std::lock_guard lock(mutex_);
      record_.read_failed = true;
    };
    // As the session does: nothing more is taken.
    hooks.close_when_answered = [this](std::uint16_t code, const std::string&) {
      {
        std::lock_guard lock(mutex_);
        record_.closes.push_back(code);
      }
      // Called after the lock is released: the mutex is not recursive, so a hook that records from
      // within this call would otherwise deadlock.
      reader_->stop_taking(code, true);
    };
    hooks.close_waits = [] { return false; };
    hooks.replies_in_the_way = [] { return false; };
    hooks.stream_failed = [] { return false; };
    hooks.on_message_done = [] {};
    hooks.drop = [this](const std::string& why) {
      add(&Record::drops, why);
      beast::error_code ignored;
      beast::get_lowest_layer(*stream_).socket().close(ignored);
    };
    hooks.log = [this](const std::string& line) { add(&Record::logs, line); };
    return hooks;
  }

  // The member pointer chooses which list of the record gets the line, so the hooks share one
  // locked append.
  void add(std::vector<std::string> Record::*list, std::string line) {
    std::lock_guard lock(mutex_);
    (record_.*list).push_back(std::move(line));
  }

  // Declaration order matters: members are destroyed in reverse, so the reader goes before the
  // stream it refers to, and the io_context outlives both.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<IncomingReader::Stream> stream_;
  std::unique_ptr<IncomingReader> reader_;
  std::thread thread_;
  std::mutex mutex_;
  Record record_;
};

// What one case sends and everything the record must then hold. The log is only the start of the
// expected line.
struct SendCase {
  const char* name;
  std::function<void(WsTestClient&)> send;
  std::vector<std::string> texts;
  std::vector<std::uint16_t> closes;
  std::string drop;  // "" when the connection is kept
  std::string log;   // "" when none
};

class IncomingReaderTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(IncomingReaderTest, HandsOnWholeMessagesAndRefusesTheRest) {
  const SendCase& c = GetParam();
  ReaderRig rig;
  WsTestClient client(10s);
  ASSERT_FALSE(client.connect(rig.port()));
  c.send(client);
  // The last thing each case waits for.
  ASSERT_TRUE(eventually([&] {
    // Only the counts are awaited; the contents are compared afterwards, so a wrong text shows up
    // as a readable mismatch rather than a timeout.
    const ReaderRig::Record record = rig.record();
    return record.texts.size() == c.texts.size() && record.closes.size() == c.closes.size() &&
           record.drops.size() == (c.drop.empty() ? 0u : 1u);
  }));
  const ReaderRig::Record record = rig.record();
  EXPECT_EQ(record.texts, c.texts);
  EXPECT_EQ(record.closes, c.closes);
  if (!c.drop.empty()) {
    EXPECT_EQ(record.drops.front(), c.drop);
  }
  if (c.log.empty()) {
    EXPECT_TRUE(record.logs.empty());
  } else {
    ASSERT_EQ(record.logs.size(), 1u);
    // rfind from position 0 can match only at the start, which makes this a prefix check; the
    // received byte count that follows may vary.
    EXPECT_EQ(record.logs.front().rfind(c.log, 0), 0u) << record.logs.front();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, IncomingReaderTest,
    ::testing::Values(
        SendCase{"WholeTexts",
                 [](WsTestClient& client) {
                   client.send_text("one");
                   client.send_text(std::string(64 << 10, 't'));
                 },
                 {"one", std::string(64 << 10, 't')}, {}, "", ""},
        SendCase{"StalledMessage",
                 [](WsTestClient& client) { client.send_partial_text(4096, "head"); },
                 {}, {}, "message timeout (limit=300 ms), closing", ""},
        // Refused from its header: its bytes are never taken, and a whole
        // message before it is.
        SendCase{"TooBig",
                 [](WsTestClient& client) {
                   client.send_text("before");
                   // Announces 17825792 bytes, over the limit of 16777216, but brings only 65536,
                   // so the refusal cannot depend on the whole message arriving.
                   client.send_partial_text(17ull << 20, std::string(64 << 10, 'x'));
                 },
                 {"before"}, {1009},  "",
                 "message too big (limit=16777216 bytes, received="}),
    [](const auto& info) { return std::string(info.param.name); });

struct LateCase {
  const char* name;
  std::uint16_t code;
  bool late_taken;
};

class IncomingReaderLateTest : public ::testing::TestWithParam<LateCase> {};

// A close that can still read the stream keeps taking small texts (the
// peer's acknowledgements); none is a message any more.
TEST_P(IncomingReaderLateTest, SmallTextsAfterAClose) {
  const LateCase& c = GetParam();
  ReaderRig rig;
  WsTestClient client(10s);
  ASSERT_FALSE(client.connect(rig.port()));
  // The stop is complete before anything is sent, because on_io waits for it.
  rig.on_io<bool>([&](IncomingReader& reader, IncomingReader::Stream&) {
    reader.stop_taking(c.code, true);
    return true;
  });
  const std::uint64_t before = rig.bytes_read();
  client.send_text("ack");
  client.send_text(std::string(2048, 'l'));  // past what is taken late
  // Masked frames: 2 + 4 + 3 bytes, then 4 + 4 + 2048.
  const std::uint64_t sent = 9 + 2056;
  // Waiting for both frames, 2065 bytes in all, means an empty late list shows a text was refused
  // rather than still on its way.
  ASSERT_TRUE(eventually([&] { return rig.bytes_read() >= before + sent; }));
  // Read off the socket ahead of the reader's turn: taken a moment later.
  if (c.late_taken) {
    ASSERT_TRUE(eventually([&] { return !rig.record().late.empty(); }));
  }
  const ReaderRig::Record record = rig.record();
  EXPECT_TRUE(record.texts.empty());
  // The 2048-byte text is expected in neither list, whatever the code.
  EXPECT_EQ(record.late, c.late_taken ? std::vector<std::string>{"ack"}
                                      : std::vector<std::string>{});
}

// The second argument of stop_taking is true throughout, so the close code alone makes the
// difference between these cases.
INSTANTIATE_TEST_SUITE_P(Closes, IncomingReaderLateTest,
                         ::testing::Values(LateCase{"TryAgainLater", 1013, true},
                                           LateCase{"TooBig", 1009, true},
                                           LateCase{"GoingAway", 1001, true},
                                           LateCase{"InternalError", 1011, false},
                                           LateCase{"PolicyViolation", 1008, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::transport
