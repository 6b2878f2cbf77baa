#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "tests/support/ws_test_client.h"
#include "tests/transport/ws_test_server.h"
#include "transport/ws_session.h"

namespace qel::transport {
namespace {

using test::WsTestClient;
using test::WsTestServer;

WsSession::Handlers echo_handlers() {
  WsSession::Handlers handlers;
  handlers.on_text = [](const WsSession::Pointer& session, std::string text) {
    session->send_text(text);
  };
  handlers.on_binary = [](const WsSession::Pointer& session,
                          std::vector<std::uint8_t> bytes) {
    session->send_binary(std::move(bytes));
  };
  return handlers;
}

TEST(WsSessionTest, EchoesTextAsTextAndBinaryAsBinary) {
  WsTestServer server({echo_handlers()});
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.send_text("hello");
  auto text = client.read();
  ASSERT_TRUE(text.ok) << text.error.message();
  EXPECT_FALSE(text.binary);
  EXPECT_EQ(text.data, "hello");
  client.send_binary(std::string("\x00\x01\xff", 3));
  auto binary = client.read();
  ASSERT_TRUE(binary.ok);
  EXPECT_TRUE(binary.binary);
  EXPECT_EQ(binary.data, std::string("\x00\x01\xff", 3));
}

TEST(WsSessionTest, MessageWithoutHandlerIsDroppedAndReadingGoesOn) {
  WsSession::Handlers handlers;
  handlers.on_text = [](const WsSession::Pointer& session, std::string text) {
    session->send_text("got " + text);
  };
  WsTestServer server({handlers});
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.send_binary("ignored");
  client.send_text("next");
  auto reply = client.read();
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.data, "got next");
}

TEST(WsSessionTest, RepliesFromManyThreadsKeepEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  WsSession::Handlers handlers;
  handlers.on_text = [](const WsSession::Pointer& session, std::string) {
    for (int t = 0; t < kThreads; ++t) {
      std::thread([session, t] {
        for (int i = 0; i < kPerThread; ++i) {
          session->send_text(std::to_string(t) + ":" + std::to_string(i));
        }
      }).detach();
    }
  };
  WsTestServer server({handlers, {}, 4096});
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.send_text("go");
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    auto message = client.read();
    ASSERT_TRUE(message.ok) << message.error.message();
    const auto colon = message.data.find(':');
    const int t = std::stoi(message.data.substr(0, colon));
    const int i = std::stoi(message.data.substr(colon + 1));
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

// The client's next read is the overflow close, and the session ends once.
// Returns the standard error captured since the test began capturing it.
std::string expect_overflow_close(WsTestClient& client, WsTestServer& server) {
  auto end = client.read();
  EXPECT_EQ(end.error, boost::beast::websocket::error::closed);
  EXPECT_EQ(end.close_code, 1008);
  EXPECT_EQ(end.close_reason, "Write queue overflow");
  EXPECT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 1; }));
  return testing::internal::GetCapturedStderr();
}

TEST(WsSessionTest, FullQueueClosesWith1008AndReason) {
  constexpr std::uint32_t kLimit = 4;
  std::atomic<int> sent_hooks{0};
  WsSession::Handlers handlers;
  // All sends are posted from the strand before the first write can
  // complete, so the queue fills deterministically.
  handlers.on_text = [](const WsSession::Pointer& session, std::string) {
    for (int i = 0; i < 10; ++i) session->send_text("m" + std::to_string(i));
  };
  handlers.on_send = [&](const WsSession::Pointer&, const std::string&, bool) {
    sent_hooks.fetch_add(1);
  };
  WsTestServer server({handlers, {}, kLimit});
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  testing::internal::CaptureStderr();
  client.send_text("go");
  // The messages queued before the overflow still go out before the close.
  for (std::uint32_t i = 0; i < kLimit; ++i) {
    auto message = client.read();
    ASSERT_TRUE(message.ok) << i << " " << message.error.message();
    EXPECT_EQ(message.data, "m" + std::to_string(i));
  }
  const std::string err = expect_overflow_close(client, server);
  EXPECT_NE(err.find("]: write queue overflow (limit=4), closing 1008"), std::string::npos)
      << err;
  EXPECT_EQ(sent_hooks.load(), 10);  // the hook runs even for dropped messages
}

// A client that stops reading: once the bytes handed to the session pass
// the bound, the message is dropped with all that waits behind the one being
// written, and the connection closes with 1008.
TEST(WsSessionTest, BytesOverTheBoundCloseWith1008AndDropWhatWaits) {
  std::shared_ptr<OutboundAccount> account;
  WsSession::Handlers handlers;
  handlers.on_text = [](const WsSession::Pointer& session, std::string) {
    for (int i = 0; i < 10; ++i) session->send_text(std::string(1000, static_cast<char>('a' + i)));
  };
  WsTestServer::Setup setup{handlers};
  setup.options.write_queue_max_bytes = 3500;
  setup.on_open = [&](const WsSession::Pointer& session) { account = session->outbound(); };
  WsTestServer server(setup);
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  testing::internal::CaptureStderr();
  client.send_text("go");
  auto first = client.read();
  ASSERT_TRUE(first.ok) << first.error.message();
  EXPECT_EQ(first.data, std::string(1000, 'a'));
  const std::string err = expect_overflow_close(client, server);
  const std::string line = "]: write queue overflow (limit=3500 bytes), closing 1008";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "logged once: " << err;
  ASSERT_TRUE(account);
  EXPECT_TRUE(WsTestServer::wait_for([&] { return account->held() == 0; }));
}

TEST(WsSessionTest, ZeroQueueLimitIsRaisedToOneByTheListener) {
  WsTestServer server({echo_handlers(), {}, 0});
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.send_text("a");
  auto reply = client.read();
  ASSERT_TRUE(reply.ok) << reply.error.message();
  EXPECT_EQ(reply.data, "a");
}

TEST(WsSessionTest, OversizeMessageClosesWith1009) {
  WsTestServer server({echo_handlers()});
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  testing::internal::CaptureStderr();
  client.send_text(std::string(16 * 1024 * 1024 + 1, 'x'));
  auto end = client.read();
  EXPECT_EQ(end.error, boost::beast::websocket::error::closed);
  EXPECT_EQ(end.close_code, 1009);
  ASSERT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 1; }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("]: read: "), std::string::npos);
}

TEST(WsSessionTest, MessageOfExactlyTheLimitIsDelivered) {
  std::atomic<std::size_t> size{0};
  WsSession::Handlers handlers;
  handlers.on_text = [&](const WsSession::Pointer& session, std::string text) {
    size = text.size();
    session->send_text("ok");
  };
  WsTestServer server({handlers});
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.send_text(std::string(16 * 1024 * 1024, 'x'));
  ASSERT_TRUE(client.read().ok);
  EXPECT_EQ(size.load(), 16u * 1024 * 1024);
}

TEST(WsSessionTest, PingsFollowTheConfiguredInterval) {
  WsTestServer::Setup setup{echo_handlers()};
  setup.options.session_timers.ping_interval = std::chrono::milliseconds(20);
  WsTestServer server(setup);
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  EXPECT_GE(client.count_pings_for(std::chrono::milliseconds(1000)), 2);
}

TEST(WsSessionTest, NoPingBeforeTheInterval) {
  WsTestServer server({echo_handlers()});  // default 30 s
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  EXPECT_EQ(client.count_pings_for(std::chrono::milliseconds(100)), 0);
}

TEST(WsSessionTest, CleanClientCloseEndsOnceWithoutStderr) {
  WsTestServer server({echo_handlers()});
  testing::internal::CaptureStderr();
  {
    WsTestClient client;
    ASSERT_FALSE(client.connect(server.port()));
    client.close();
  }
  ASSERT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server.closes.load(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(WsSessionTest, ResetConnectionLogsReadAndEndsOnce) {
  WsTestServer server({echo_handlers()});
  testing::internal::CaptureStderr();
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.reset();
  ASSERT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server.closes.load(), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("]: read: "), std::string::npos);
}

TEST(WsSessionTest, CloseTwiceSendsTheFirstCodeOnlyAndLaterSendsAreDropped) {
  std::atomic<int> hooks{0};
  WsSession::Handlers handlers;
  handlers.on_text = [](const WsSession::Pointer& session, std::string) {
    session->close(1013, "SERVICE_UNAVAILABLE");
    session->close(1000, "second");
    session->send_text("after close");
  };
  handlers.on_send = [&](const WsSession::Pointer&, const std::string&, bool) {
    hooks.fetch_add(1);
  };
  WsTestServer server({handlers});
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.send_text("x");
  auto end = client.read();
  EXPECT_EQ(end.error, boost::beast::websocket::error::closed);
  EXPECT_EQ(end.close_code, 1013);
  EXPECT_EQ(end.close_reason, "SERVICE_UNAVAILABLE");
  ASSERT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 1; }));
  EXPECT_EQ(hooks.load(), 1);
}

TEST(WsSessionTest, ReplyQueuedBeforeCloseIsDeliveredFirst) {
  WsSession::Handlers handlers;
  handlers.on_text = [](const WsSession::Pointer& session, std::string) {
    session->send_text("first");
    session->send_text("reply");
    session->close(1013, "SERVICE_UNAVAILABLE");
  };
  WsTestServer server({handlers});
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.send_text("x");
  EXPECT_EQ(client.read().data, "first");
  auto reply = client.read();
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.data, "reply");
  EXPECT_EQ(client.read().close_code, 1013);
}

TEST(WsSessionTest, CloseAskedDuringTheHandshakeIsSentOnceOpen) {
  WsTestServer::Setup setup{echo_handlers()};
  setup.on_open = [](const WsSession::Pointer& session) { session->close(1001, "going away"); };
  WsTestServer server(setup);
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  auto end = client.read();
  EXPECT_EQ(end.close_code, 1001);
  EXPECT_EQ(end.close_reason, "going away");
  ASSERT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 1; }));
}

TEST(WsSessionTest, LongCloseReasonIsCutTo123Bytes) {
  WsSession::Handlers handlers;
  handlers.on_text = [](const WsSession::Pointer& session, std::string) {
    session->close(1008, std::string(200, 'r'));
  };
  WsTestServer server({handlers});
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.send_text("x");
  auto end = client.read();
  EXPECT_EQ(end.close_code, 1008);
  EXPECT_EQ(end.close_reason, std::string(123, 'r'));
}

TEST(WsSessionTest, CloseToAPeerThatNeverAnswersEndsAfterTheDeadline) {
  WsSession::Handlers handlers;
  handlers.on_text = [](const WsSession::Pointer& session, std::string) {
    session->close(1000, "bye");
  };
  WsTestServer::Setup setup{handlers};
  setup.options.session_timers.handshake_timeout = std::chrono::milliseconds(100);
  WsTestServer server(setup);
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.send_text("x");  // then never read: the close frame is never answered
  ASSERT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 1; }));
}

// A callback's exception, thrown by on_text itself or by the work of a
// handler that held the reading and finished its message on the strand
// later (WsSession::run_callback), is logged and closes the session with
// 1011: the replies queued before go out first, nothing sent after reaches
// a handler, and the session ends once.
TEST(WsSessionTest, ThrowingCallbackClosesWithInternalErrorAndHandsNothingOn) {
  struct Case {
    const char* name;
    bool held;  // thrown from run_callback after a hold_reading hold
  };
  for (const Case& c : {Case{"on_text", false}, Case{"held message", true}}) {
    std::atomic<int> texts{0};
    WsSession::Handlers handlers;
    handlers.on_text = [&, held = c.held](const WsSession::Pointer& session, std::string) {
      texts.fetch_add(1);
      session->send_text("queued before");
      if (!held) throw std::runtime_error("boom");
      boost::asio::post(session->executor(), [session, hold = session->hold_reading()] {
        EXPECT_FALSE(session->run_callback([] { throw std::runtime_error("boom"); }));
      });
    };
    WsTestServer server({handlers});
    WsTestClient client;
    ASSERT_FALSE(client.connect(server.port())) << c.name;
    testing::internal::CaptureStderr();
    client.send_text("a");
    client.send_text("b");
    EXPECT_EQ(client.read().data, "queued before") << c.name;
    const auto end = client.read();
    EXPECT_EQ(end.close_code, 1011) << c.name;
    EXPECT_EQ(end.close_reason, "Internal error") << c.name;
    ASSERT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 1; })) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(texts.load(), 1) << c.name;
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "]: callback exception: boom, closing 1011"),
              std::string::npos)
        << c.name;
  }
}

TEST(WsSessionTest, PlainHttpGetGetsAnErrorResponseWithServerHeader) {
  WsTestServer server({echo_handlers()});
  testing::internal::CaptureStderr();
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string response;
  boost::system::error_code ec;
  char buffer[1024];
  while (!ec) {
    const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
    response.append(buffer, n);
    if (response.find("\r\n\r\n") != std::string::npos) break;
  }
  EXPECT_EQ(response.rfind("HTTP/1.1 4", 0), 0u) << response;
  EXPECT_NE(response.find("Server: QEL-Storage/0.1.0"), std::string::npos) << response;
  ASSERT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 1; }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("]: accept: "), std::string::npos);
}

TEST(WsSessionTest, IdsAreLowercaseHexWithoutLeadingZero) {
  std::mutex mutex;
  std::set<std::string> ids;
  WsSession::Handlers handlers;
  handlers.on_text = [&](const WsSession::Pointer& session, std::string) {
    std::lock_guard<std::mutex> guard(mutex);
    ids.insert(session->id());
    session->send_text("ok");
  };
  WsTestServer server({handlers, {}, 16, {}, 1});
  for (int i = 0; i < 3; ++i) {
    WsTestClient client;
    ASSERT_FALSE(client.connect(server.port()));
    client.send_text("x");
    ASSERT_TRUE(client.read().ok);
  }
  EXPECT_EQ(ids.size(), 3u);
  for (const auto& id : ids) {
    EXPECT_GE(id.size(), 1u);
    EXPECT_LE(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    if (id.size() > 1) {
      EXPECT_NE(id[0], '0') << id;
    }
  }
}

TEST(WsSessionTest, HoldLivesUntilTheLastCopyOfThePointerGoes) {
  auto released = std::make_shared<bool>(false);
  WsSession::Pointer kept;
  WsSession::Handlers handlers;
  handlers.on_text = [&](const WsSession::Pointer& session, std::string) {
    auto hold = std::shared_ptr<void>(nullptr, [released](void*) { *released = true; });
    auto held = WsSession::with_hold(session, hold);
    hold.reset();
    EXPECT_EQ(held.get(), session.get());
    EXPECT_FALSE(*released);
    kept = held;
    session->send_text("ok");
  };
  WsTestServer server({handlers, {}, 16, {}, 1});
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.send_text("x");
  ASSERT_TRUE(client.read().ok);
  EXPECT_FALSE(*released);
  kept.reset();
  EXPECT_TRUE(*released);
}

// Room for a message being received: none for a message the first read
// holds whole, else asked each time it must read past its room (granted
// exactly here: once for a single frame, which says it is the last, once
// per frame otherwise, only the last saying so), with the message's first
// bytes; all of it given back once, after the handler returned.
struct RoomCase {
  const char* name;
  std::size_t bytes;
  bool fragmented;  // the client's 4 KiB frames
  std::size_t expected_asks;  // 0: no room asked; SIZE_MAX: one per frame
};

class WsSessionRoomTest : public ::testing::TestWithParam<RoomCase> {};

TEST_P(WsSessionRoomTest, AsksAsTheMessageGrowsAndGivesItBackAfterTheHandler) {
  const RoomCase& c = GetParam();
  std::mutex mutex;
  std::vector<WsSession::RoomAsk> asks;
  std::vector<std::string> heads;
  std::atomic<int> gives{0};
  std::atomic<int> gives_before_handler{-1};
  std::atomic<std::size_t> delivered{0};
  WsSession::Handlers handlers;
  handlers.on_text = [&](const WsSession::Pointer& session, std::string text) {
    gives_before_handler = gives.load();
    delivered = text.size();
    session->send_text("ok");
  };
  handlers.take_room = [&](const WsSession::RoomAsk& ask) {
    std::lock_guard<std::mutex> lock(mutex);
    asks.push_back(ask);
    heads.emplace_back(reinterpret_cast<const char*>(ask.head), ask.head_size);
    return WsSession::RoomGrant{ask.needed};
  };
  handlers.give_room = [&] { ++gives; };
  WsTestServer server({handlers});
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.set_auto_fragment(c.fragmented);
  client.send_text(std::string(c.bytes, 'x'));
  ASSERT_TRUE(client.read().ok);
  EXPECT_EQ(delivered.load(), c.bytes);
  std::lock_guard<std::mutex> lock(mutex);
  if (c.expected_asks == 0) {
    EXPECT_TRUE(asks.empty());
    EXPECT_EQ(gives.load(), 0);
    return;
  }
  EXPECT_EQ(gives_before_handler.load(), 0);
  EXPECT_EQ(gives.load(), 1);
  if (c.expected_asks == 1) {
    ASSERT_EQ(asks.size(), 1u);
  } else {
    EXPECT_GE(asks.size(), c.bytes / 4096);
  }
  for (std::size_t i = 0; i < asks.size(); ++i) {
    EXPECT_FALSE(asks[i].binary);
    EXPECT_EQ(heads[i], std::string(std::min<std::size_t>(asks[i].filled, 1024), 'x'));
    EXPECT_GT(asks[i].needed, asks[i].filled);
    EXPECT_EQ(asks[i].final_frame, i + 1 == asks.size()) << i;
  }
  // Nothing past the message itself.
  EXPECT_EQ(asks.back().needed, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsSessionRoomTest,
    ::testing::Values(RoomCase{"WholeInTheFirstRead", 300, false, 0},
                      RoomCase{"OneFrame", 3 * 1024 * 1024, false, 1},
                      RoomCase{"FourKiBFrames", 100 * 1024, true, SIZE_MAX}),
    [](const auto& info) { return std::string(info.param.name); });

// A message that does not arrive whole by its deadline drops the connection
// and gives its room back; one that never gets room is dropped the same way
// (and leaves its wait). One that holds room and brings nothing is kept
// until then.
TEST(WsSessionTest, StalledMessageIsDroppedWithItsRoomAtItsDeadline) {
  for (const bool room : {true, false}) {
    std::atomic<std::uint64_t> taken{0};
    std::atomic<int> gives{0};
    WsSession::Handlers handlers = echo_handlers();
    handlers.take_room = [&](const WsSession::RoomAsk& ask) {
      if (!room) return WsSession::RoomGrant{};
      taken += ask.needed - ask.filled;
      return WsSession::RoomGrant{ask.needed};
    };
    handlers.give_room = [&] { ++gives; };
    WsTestServer::Setup setup{handlers};
    setup.options.session_timers.message_timeout = std::chrono::milliseconds(300);
    WsTestServer server(setup);
    testing::internal::CaptureStderr();
    WsTestClient client;
    ASSERT_FALSE(client.connect(server.port()));
    ASSERT_FALSE(client.send_partial_text(1 << 20, std::string(2048, ' ')));
    ASSERT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 1; })) << room;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("]: message timeout (limit=300 ms), closing"),
              std::string::npos)
        << room;
    EXPECT_EQ(taken.load() != 0, room);
    EXPECT_EQ(gives.load(), 1) << room;
    EXPECT_FALSE(client.read().ok);
  }
}

// The room asks a message being received to give way: the connection is
// closed with 1013 once, its room given back, whether it was reading or
// waiting for room; a give-way for another message number is ignored.
TEST(WsSessionTest, MessageGivingWayClosesWith1013) {
  struct Case {
    const char* name;
    bool room;         // granted, or waiting
    bool stale;        // names an earlier message
  };
  const Case cases[] = {
      {"reading", true, false},
      {"waiting for room", false, false},
      {"stale number", true, true},
  };
  for (const Case& c : cases) {
    std::atomic<int> gives{0};
    std::mutex mutex;
    std::uint64_t message = 0;
    WsSession::Handlers handlers = echo_handlers();
    handlers.take_room = [&](const WsSession::RoomAsk& ask) {
      std::lock_guard<std::mutex> lock(mutex);
      message = ask.message;
      return c.room ? WsSession::RoomGrant{ask.filled + 4096} : WsSession::RoomGrant{};
    };
    handlers.give_room = [&] { ++gives; };
    std::weak_ptr<WsSession> opened;
    WsTestServer::Setup setup{handlers};
    // The client's answer to the close goes inside the frame it left open,
    // so the node ends the connection at the close deadline.
    setup.options.session_timers.handshake_timeout = std::chrono::milliseconds(500);
    setup.on_open = [&](const WsSession::Pointer& session) {
      std::lock_guard<std::mutex> lock(mutex);
      opened = session;
    };
    WsTestServer server(setup);
    testing::internal::CaptureStderr();
    WsTestClient client(std::chrono::seconds(c.stale ? 1 : 10));
    ASSERT_FALSE(client.connect(server.port()));
    ASSERT_FALSE(client.send_partial_text(1 << 20, std::string(2048, ' ')));
    ASSERT_TRUE(WsTestServer::wait_for([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return message != 0;
    })) << c.name;
    WsSession::Pointer session;
    {
      std::lock_guard<std::mutex> lock(mutex);
      session = opened.lock();
    }
    ASSERT_TRUE(session) << c.name;
    {
      std::lock_guard<std::mutex> lock(mutex);
      session->give_way(c.stale ? message - 1 : message, "gives way (test)");
    }
    const test::WsMessage end = client.read();
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.stale) {
      EXPECT_EQ(end.error, boost::asio::error::timed_out) << c.name;
      EXPECT_EQ(log.find("gives way"), std::string::npos) << c.name;
      continue;
    }
    EXPECT_FALSE(end.ok) << c.name;
    EXPECT_EQ(end.close_code, 1013) << c.name;
    EXPECT_NE(log.find("]: gives way (test), closing 1013"), std::string::npos) << c.name;
    EXPECT_TRUE(WsTestServer::wait_for([&] { return gives.load() == 1; })) << c.name;
  }
}

// The room wakes a session whose message waits for room, from any thread
// and as often as it likes: a wake while the message waits asks again, one
// while it reads (or the retry still pending once a wake found room) starts
// no second read, and the message arrives whole. The sender stops after its
// first 64 KiB for longer than a retry, then sends the rest.
TEST(WsSessionTest, WakesForRoomAtAnyMomentLeaveTheMessageWhole) {
  struct Case {
    const char* name;
    bool waits;  // no room until the wakes begin; then 4 KiB at a time
  };
  const Case cases[] = {{"reading", false}, {"waiting", true}};
  constexpr std::size_t kHead = 64 << 10;
  std::string message(1 << 20, ' ');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 23);
  for (const Case& c : cases) {
    std::atomic<int> asks{0};
    std::atomic<bool> room{!c.waits};
    std::atomic<int> gives{0};
    std::mutex mutex;
    std::string delivered;
    std::weak_ptr<WsSession> opened;
    WsSession::Handlers handlers = echo_handlers();
    handlers.on_text = [&](const WsSession::Pointer& session, std::string text) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        delivered = std::move(text);
      }
      session->send_text("ok");
    };
    handlers.take_room = [&](const WsSession::RoomAsk& ask) {
      ++asks;
      if (!room) return WsSession::RoomGrant{};
      return WsSession::RoomGrant{std::min<std::uint64_t>(ask.needed, ask.filled + 4096)};
    };
    handlers.give_room = [&] { ++gives; };
    WsTestServer::Setup setup{handlers};
    setup.on_open = [&](const WsSession::Pointer& session) {
      std::lock_guard<std::mutex> lock(mutex);
      opened = session;
    };
    WsTestServer server(setup);
    WsTestClient client;
    ASSERT_FALSE(client.connect(server.port())) << c.name;
    WsSession::Pointer session;
    ASSERT_TRUE(WsTestServer::wait_for([&] {
      std::lock_guard<std::mutex> lock(mutex);
      session = opened.lock();
      return session != nullptr;
    })) << c.name;
    ASSERT_FALSE(client.send_frame_header(message.size(), true)) << c.name;
    ASSERT_FALSE(client.send_raw(message.substr(0, kHead))) << c.name;
    ASSERT_TRUE(WsTestServer::wait_for([&] { return asks.load() != 0; })) << c.name;
    // Joined on every way out of the case, a failed assertion's too.
    struct Waker {
      std::atomic<bool> stop{false};
      std::thread thread;
      void join() {
        stop = true;
        if (thread.joinable()) thread.join();
      }
      ~Waker() { join(); }
    } waker;
    waker.thread = std::thread([&] {
      while (!waker.stop) {
        session->wake_for_room();
        std::this_thread::yield();
      }
    });
    room = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(client.send_raw(message.substr(kHead))) << c.name;
    const test::WsMessage reply = client.read();
    waker.join();
    EXPECT_TRUE(reply.ok) << c.name;
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_TRUE(delivered == message) << c.name << ": " << delivered.size() << " bytes";
    }
    EXPECT_EQ(gives.load(), 1) << c.name;
    session.reset();
  }
}

// A client with a 4 KiB receive buffer that reads nothing sends a 12 MiB
// message, echoed back when `reply` (the write then cannot end), and the
// session the server opened for it.
struct NonReadingClient {
  explicit NonReadingClient(bool reply) {
    setup.handlers.on_text = [this, reply](const WsSession::Pointer& session, std::string text) {
      received = true;
      if (reply) session->send_text(std::move(text));
    };
    setup.on_open = [this](const WsSession::Pointer& session) {
      std::lock_guard<std::mutex> lock(mutex);
      opened = session;
    };
  }
  // Starts the server (setup as the test left it) and sends the message.
  void start() {
    server = std::make_unique<WsTestServer>(setup);
    client.set_receive_buffer(4096);
    ASSERT_FALSE(client.connect(server->port()));
    client.send_text(std::string(12 << 20, 'e'));
    ASSERT_TRUE(WsTestServer::wait_for([&] { return received.load(); }));
  }
  WsSession::Pointer session() {
    std::lock_guard<std::mutex> lock(mutex);
    return opened.lock();
  }

  WsTestServer::Setup setup{echo_handlers()};
  std::unique_ptr<WsTestServer> server;
  WsTestClient client;
  std::mutex mutex;
  std::weak_ptr<WsSession> opened;
  std::atomic<bool> received{false};
};

// A peer that does not take its replies holds up its own reads: the node's
// stream answers a ping only between writes, so a read behind a pong behind
// a reply the peer never reads waits on the peer. That wait is the peer's:
// its pace runs out as if it sent nothing, ping or no ping.
TEST(WsSessionTest, AReadHeldUpBehindTheSendersOwnUnreadReplyCountsAgainstIt) {
  for (const bool ping : {false, true}) {
    NonReadingClient peer(true);
    ASSERT_NO_FATAL_FAILURE(peer.start());
    // The first frame of another message, then (or not) a ping.
    ASSERT_FALSE(peer.client.send_frame_header(64 << 10, false));
    ASSERT_FALSE(peer.client.send_raw(std::string(64 << 10, 'n')));
    if (ping) {
      ASSERT_FALSE(peer.client.send_ping_frame());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const WsSession::Pointer session = peer.session();
    ASSERT_TRUE(session);
    // A window on, nothing more having come: no pace, and no wait the
    // node's.
    const auto later = std::chrono::steady_clock::now() + SenderPace::kWindow + std::chrono::seconds(1);
    const SenderPace::Reading reading = session->pace(later);
    EXPECT_EQ(reading.pace, 0) << ping;
    EXPECT_EQ(reading.held_back, std::chrono::steady_clock::duration::zero()) << ping;
    peer.client.reset();
  }
}

// A message waiting for room while its sender's bytes wait at the node
// holds its sender's clock: the wait is the node's. Not while a reply to
// the sender goes nowhere: a client that leaves its replies unread waits
// on itself, bytes waiting or not.
TEST(WsSessionTest, AWaitForRoomIsTheNodesOnlyWhileTheSenderTakesItsReplies) {
  for (const bool reply : {false, true}) {
    NonReadingClient peer(reply);
    // The second message gets no room past its first 16 KiB.
    std::atomic<bool> refused{false};
    peer.setup.handlers.take_room = [&refused](const WsSession::RoomAsk& ask) {
      const std::uint64_t room = ask.message > 1 ? 16 << 10 : ask.needed;
      if (ask.filled >= room) refused = true;
      return WsSession::RoomGrant{std::min(ask.needed, room)};
    };
    ASSERT_NO_FATAL_FAILURE(peer.start());
    ASSERT_FALSE(peer.client.send_frame_header(64 << 10, true));
    ASSERT_FALSE(peer.client.send_raw(std::string(64 << 10, 'n')));
    const WsSession::Pointer session = peer.session();
    ASSERT_TRUE(session);
    // The second message read as far as its room goes.
    ASSERT_TRUE(WsTestServer::wait_for([&] { return refused.load(); }));
    // Held: the time held back grows with the clock; let go: it stays.
    const auto held = [&] {
      const auto at = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      return session->pace(at + std::chrono::seconds(1)).held_back > session->pace(at).held_back;
    };
    if (reply) {
      EXPECT_TRUE(WsTestServer::wait_for([&] { return !held(); }));
    } else {
      ASSERT_TRUE(WsTestServer::wait_for(held));
      // Past the time a reply may go nowhere, still the node's.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_TRUE(held());
    }
    peer.client.reset();
  }
}

// A handler that finishes its message off the strand holds the session's
// reading (WsSession::hold_reading): the messages behind it wait unread and
// the message keeps its room until the hold goes, whatever happened to the
// connection meanwhile.
// Past the probe: the message asks for room.
const std::string kHeld = std::string(4096, 'h');

// Holds the reading after kHeld and hands the hold over to the test;
// counts room taken and given back and records what was delivered, and
// whether a hold was still alive then.
struct HoldingPeer {
  std::mutex mutex;
  std::shared_ptr<void> hold;
  std::weak_ptr<void> watch;
  std::weak_ptr<WsSession> seen;  // the session that held
  std::vector<std::string> delivered;
  std::vector<bool> delivered_while_held;
  std::atomic<int> takes{0};
  std::atomic<int> gives{0};
  std::atomic<int> gives_at_release{-1};

  WsSession::Handlers handlers() {
    WsSession::Handlers handlers;
    handlers.on_text = [this](const WsSession::Pointer& session, std::string text) {
      note(text);
      if (text == kHeld) {
        std::lock_guard<std::mutex> lock(mutex);
        hold = session->hold_reading();
        watch = hold;
        seen = session;
        return;
      }
      session->send_text(text);
    };
    handlers.on_binary = [this](const WsSession::Pointer& session, std::vector<std::uint8_t> bytes) {
      note(std::string(bytes.begin(), bytes.end()));
      session->send_binary(std::move(bytes));
    };
    handlers.take_room = [this](const WsSession::RoomAsk& ask) {
      ++takes;
      return WsSession::RoomGrant{ask.needed};
    };
    handlers.give_room = [this] { ++gives; };
    return handlers;
  }

  void note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    delivered.push_back(what == kHeld ? "held" : what);
    delivered_while_held.push_back(!watch.expired());
  }

  bool held() {
    std::lock_guard<std::mutex> lock(mutex);
    return hold != nullptr;
  }

  // Drops the hold from a thread of its own, as a worker would, after
  // `before` runs there.
  template <typename Before>
  void release_from_another_thread(Before before) {
    std::shared_ptr<void> taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      taken = std::move(hold);
    }
    std::thread([this, taken = std::move(taken), before]() mutable {
      before();
      gives_at_release = gives.load();
      taken.reset();
    }).join();
  }
};

TEST(WsSessionHoldTest, LaterMessagesWaitUnreadAndInOrderUntilTheHoldGoes) {
  HoldingPeer peer;
  WsTestServer server({peer.handlers()});
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.send_text(kHeld);
  client.send_text("second");
  client.send_binary("third");
  ASSERT_TRUE(WsTestServer::wait_for([&] { return peer.held(); }));
  // Held whole, the message owes no pace: its sender's clock stands still.
  {
    const WsSession::Pointer session = peer.seen.lock();
    ASSERT_TRUE(session);
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const SenderPace::Reading reading = session->pace(later);
    EXPECT_TRUE(reading.whole);
    EXPECT_TRUE(reading.held);
    EXPECT_LT(reading.own, std::chrono::seconds(10));
  }
  // The held message's reply, sent by the held work, goes before the
  // replies of what is read after the release.
  peer.release_from_another_thread([&] { peer.seen.lock()->send_text("held done"); });
  for (const char* expected : {"held done", "second", "third"}) {
    const auto reply = client.read();
    ASSERT_TRUE(reply.ok) << expected;
    EXPECT_EQ(reply.data, expected);
  }
  std::lock_guard<std::mutex> lock(peer.mutex);
  EXPECT_EQ(peer.delivered, (std::vector<std::string>{"held", "second", "third"}));
  EXPECT_EQ(peer.delivered_while_held, (std::vector<bool>{false, false, false}));
  // The room went back once, only when the hold went.
  EXPECT_EQ(peer.takes.load(), 1);
  EXPECT_EQ(peer.gives_at_release.load(), 0);
  EXPECT_EQ(peer.gives.load(), 1);
}

// The connection ends while the message is held, by either side: the
// session ends once and the room goes back once, only after the hold went,
// never while the held work may still use the message. Which of the two
// comes first is not ordered: a reply the held work sends may fail on the
// reset connection, and end the session, before the hold's release reaches
// the strand.
TEST(WsSessionHoldTest, ConnectionEndingWhileHeldKeepsTheRoomUntilTheHoldGoes) {
  struct Case {
    const char* name;
    bool node_closes;  // else the client resets the connection
  };
  for (const Case& c : {Case{"node closes", true}, Case{"client resets", false}}) {
    HoldingPeer peer;
    WsTestServer server({peer.handlers()});
    WsTestClient client;
    ASSERT_FALSE(client.connect(server.port())) << c.name;
    client.send_text(kHeld);
    client.send_text("never answered");
    ASSERT_TRUE(WsTestServer::wait_for([&] { return peer.held(); })) << c.name;
    if (c.node_closes) {
      peer.seen.lock()->close(1001, "going away");
      const auto end = client.read();
      EXPECT_FALSE(end.ok) << c.name;
      EXPECT_EQ(end.close_code, 1001) << c.name;
    } else {
      client.reset();
    }
    EXPECT_EQ(server.closes.load(), 0) << c.name;
    EXPECT_EQ(peer.gives.load(), 0) << c.name;
    peer.release_from_another_thread([&] {
      // The held work may still reply: it is dropped, not sent.
      if (auto session = peer.seen.lock()) session->send_text("late");
    });
    ASSERT_TRUE(WsTestServer::wait_for(
        [&] { return server.closes.load() == 1 && peer.gives.load() == 1; }))
        << c.name << ": closes " << server.closes.load() << ", gives " << peer.gives.load();
    EXPECT_EQ(peer.gives_at_release.load(), 0) << c.name;
    std::lock_guard<std::mutex> lock(peer.mutex);
    const std::vector<std::string> held_only{"held"};
    if (c.node_closes) {
      EXPECT_EQ(peer.delivered, held_only) << c.name;
    } else {
      // The next message may have come, whole, in the read that brought the
      // held one, before the reset: it may then be delivered once the hold
      // has gone, as bytes a peer sent before it reset.
      const std::vector<std::string> read_ahead{"held", "never answered"};
      EXPECT_TRUE(peer.delivered == held_only || peer.delivered == read_ahead) << c.name;
    }
    EXPECT_EQ(std::count(peer.delivered_while_held.begin(), peer.delivered_while_held.end(), true), 0)
        << c.name;
    EXPECT_TRUE(WsTestServer::wait_for([&] { return peer.seen.expired(); })) << c.name;
    // Once each, the session gone.
    EXPECT_EQ(server.closes.load(), 1) << c.name;
    EXPECT_EQ(peer.gives.load(), 1) << c.name;
  }
}

}  // namespace
}  // namespace qel::transport
