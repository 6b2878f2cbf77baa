#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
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
#include "transport/memory_room.h"
#include "transport/spill_file.h"
#include "transport/spill_space.h"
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
  EXPECT_NE(testing::internal::GetCapturedStderr().find("]: message too big"), std::string::npos);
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
    // Its reply may leave before this handler returns.
    kept = std::move(held);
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

// Where sessions hold the messages they receive: a memory room of `memory`
// bytes and a spill space of `spill` bytes in a scratch directory of its
// own; each session opened is a client of its own ("c1", "c2", ... in the
// order they open).
struct Receiving {
  explicit Receiving(std::uint64_t memory, std::uint64_t spill = 64 << 20)
      : dir(make_dir()),
        room(std::make_shared<MemoryRoom>(memory)),
        space(std::make_shared<SpillSpace>(dir, spill)) {}
  ~Receiving() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  static std::string make_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-spill-XXXXXX").string();
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }

  // Gives every session `setup`'s server opens this room and space.
  void install(WsTestServer::Setup& setup) {
    setup.on_open = [this](const WsSession::Pointer& session) {
      std::lock_guard<std::mutex> lock(mutex);
      session->set_receiving({room, space, "c" + std::to_string(sessions.size() + 1), ops, {}});
      sessions.push_back(session);
    };
  }
  WsSession::Pointer session(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    return index < sessions.size() ? sessions[index].lock() : nullptr;
  }

  // Files of this process open in the scratch directory (spill files have
  // no name there, but their descriptors still tell where they live).
  int open_files() const {
    int count = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!ec && target.rfind(dir + "/", 0) == 0) ++count;
    }
    return count;
  }
  // Everything the messages held is back.
  bool all_back() const {
    return room->held() == 0 && room->turns_held() == 0 && space->held() == 0 &&
           open_files() == 0;
  }

  std::string dir;
  std::shared_ptr<MemoryRoom> room;
  std::shared_ptr<SpillSpace> space;
  SpillFileOps ops;
  std::mutex mutex;
  std::vector<std::weak_ptr<WsSession>> sessions;
};

std::string patterned(std::size_t size) {
  std::string bytes(size, ' ');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

// A message the memory room has space for is received in memory: its room
// is exactly its bytes when its handler runs (what reads left unused went
// back) and goes back once the handler has returned. Nothing spills.
struct InMemoryCase {
  const char* name;
  std::size_t bytes;
  bool fragmented;  // the client's 4 KiB frames
};

class WsSessionInMemoryTest : public ::testing::TestWithParam<InMemoryCase> {};

TEST_P(WsSessionInMemoryTest, HoldsItsBytesInTheRoomUntilTheHandlerReturns) {
  const InMemoryCase& c = GetParam();
  Receiving receiving(64 << 20);
  std::atomic<std::uint64_t> room_at_handler{0};
  std::atomic<std::size_t> delivered{0};
  std::atomic<int> spilled{0};
  WsSession::Handlers handlers;
  handlers.on_text = [&](const WsSession::Pointer& session, std::string text) {
    room_at_handler = receiving.room->held();
    delivered = text.size();
    session->send_text("ok");
  };
  handlers.on_spilled = [&](const WsSession::Pointer&, SpilledMessage) { ++spilled; };
  WsTestServer::Setup setup{handlers};
  receiving.install(setup);
  WsTestServer server(setup);
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.set_auto_fragment(c.fragmented);
  client.send_text(std::string(c.bytes, 'x'));
  ASSERT_TRUE(client.read().ok);
  EXPECT_EQ(delivered.load(), c.bytes);
  EXPECT_EQ(room_at_handler.load(), c.bytes);
  EXPECT_EQ(spilled.load(), 0);
  EXPECT_TRUE(WsTestServer::wait_for([&] { return receiving.all_back(); }))
      << receiving.room->held();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsSessionInMemoryTest,
    ::testing::Values(InMemoryCase{"WholeInTheFirstRead", 300, false},
                      InMemoryCase{"OneFrame", 3 * 1024 * 1024, false},
                      InMemoryCase{"FourKiBFrames", 100 * 1024, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A message the memory room cannot hold goes to a spill file, its bytes so
// far and the rest, and reaches its handler whole: mapped (on_spilled), or
// copied into memory when no on_spilled is installed. While handled it
// holds a turn of its size (its handler's parse) and its file on the spill
// space, and nothing in the arriving room; all goes back once the handler
// has returned.
struct SpilledCase {
  const char* name;
  bool binary;
  bool fragmented;
  bool mapped;  // on_spilled installed
};

class WsSessionSpillTest : public ::testing::TestWithParam<SpilledCase> {};

TEST_P(WsSessionSpillTest, MessageTheRoomCannotHoldReachesItsHandlerWholeFromDisk) {
  const SpilledCase& c = GetParam();
  Receiving receiving(256 << 10);
  const std::string message = patterned(3 << 20);
  std::mutex mutex;
  std::string delivered;
  std::string how;
  std::uint64_t room_at_handler = 0;
  std::uint64_t turn_at_handler = 0;
  std::uint64_t spill_at_handler = 0;
  int files_at_handler = 0;
  const auto note = [&](const WsSession::Pointer& session, std::string bytes, const char* way) {
    std::lock_guard<std::mutex> lock(mutex);
    delivered = std::move(bytes);
    how = way;
    room_at_handler = receiving.room->held();
    turn_at_handler = receiving.room->turns_held();
    spill_at_handler = receiving.space->held();
    files_at_handler = receiving.open_files();
    session->send_text("ok");
  };
  WsSession::Handlers handlers;
  handlers.on_text = [&](const WsSession::Pointer& session, std::string text) {
    note(session, std::move(text), "text");
  };
  handlers.on_binary = [&](const WsSession::Pointer& session, std::vector<std::uint8_t> bytes) {
    note(session, std::string(bytes.begin(), bytes.end()), "binary");
  };
  if (c.mapped) {
    handlers.on_spilled = [&](const WsSession::Pointer& session, SpilledMessage spilled) {
      note(session,
           spilled.binary() ? std::string(spilled.bytes().begin(), spilled.bytes().end())
                            : std::string(spilled.text()),
           spilled.binary() ? "spilled binary" : "spilled text");
    };
  }
  WsTestServer::Setup setup{handlers};
  receiving.install(setup);
  WsTestServer server(setup);
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.set_auto_fragment(c.fragmented);
  if (c.binary) {
    client.send_binary(message);
  } else {
    client.send_text(message);
  }
  ASSERT_TRUE(client.read().ok);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(delivered == message) << delivered.size() << " bytes";
    EXPECT_EQ(how, std::string(c.mapped ? "spilled " : "") + (c.binary ? "binary" : "text"));
    EXPECT_EQ(room_at_handler, 0u);
    EXPECT_EQ(turn_at_handler, message.size());
    EXPECT_EQ(spill_at_handler, message.size());
    EXPECT_EQ(files_at_handler, 1);
  }
  EXPECT_TRUE(WsTestServer::wait_for([&] { return receiving.all_back(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsSessionSpillTest,
    ::testing::Values(SpilledCase{"Text", false, false, true},
                      SpilledCase{"TextInFourKiBFrames", false, true, true},
                      SpilledCase{"Binary", true, false, true},
                      SpilledCase{"TextCopiedWithoutOnSpilled", false, false, false},
                      SpilledCase{"BinaryCopiedWithoutOnSpilled", true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A message that does not arrive whole by its deadline drops the connection
// and gives back what it held, in memory or on disk.
TEST(WsSessionTest, StalledMessageIsDroppedAtItsDeadlineWithWhatItHeld) {
  for (const bool spills : {false, true}) {
    Receiving receiving(spills ? 64 << 10 : 64 << 20);
    WsTestServer::Setup setup{echo_handlers()};
    setup.options.session_timers.message_timeout = std::chrono::milliseconds(300);
    receiving.install(setup);
    WsTestServer server(setup);
    testing::internal::CaptureStderr();
    WsTestClient client;
    ASSERT_FALSE(client.connect(server.port()));
    ASSERT_FALSE(client.send_partial_text(1 << 20, std::string(200 << 10, ' ')));
    ASSERT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 1; })) << spills;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("]: message timeout (limit=300 ms), closing"),
              std::string::npos)
        << spills;
    EXPECT_TRUE(WsTestServer::wait_for([&] { return receiving.all_back(); })) << spills;
    EXPECT_FALSE(client.read().ok);
  }
}

// A message come whole on disk waits for its turn in memory no longer
// than its deadline: past it, it is refused with 1013 and gives back all it
// held; a turn that comes in time hands it on.
TEST(WsSessionTest, AMessageFromDiskWaitsForItsTurnNoLongerThanItsDeadline) {
  for (const bool turn_comes : {false, true}) {
    Receiving receiving(64 << 10);
    // Another client's message holds every turn.
    std::unique_ptr<MemoryRoom::Turn> other;
    receiving.room->take_turn("other", receiving.room->turns_size(),
                              [&](std::unique_ptr<MemoryRoom::Turn> turn) { other = std::move(turn); });
    ASSERT_TRUE(other);
    WsTestServer::Setup setup{echo_handlers()};
    setup.options.session_timers.message_timeout = std::chrono::milliseconds(400);
    receiving.install(setup);
    WsTestServer server(setup);
    testing::internal::CaptureStderr();
    WsTestClient client;
    ASSERT_FALSE(client.connect(server.port()));
    const std::string message = patterned(1 << 20);
    client.send_text(message);
    if (turn_comes) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      other.reset();
    }
    const test::WsMessage reply = client.read();
    const std::string log = testing::internal::GetCapturedStderr();
    if (turn_comes) {
      ASSERT_TRUE(reply.ok) << reply.close_reason;
      EXPECT_TRUE(reply.data == message);
    } else {
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.close_code, 1013);
      EXPECT_EQ(reply.close_reason, "Try again later: no turn in memory within 400 ms");
      EXPECT_NE(log.find("]: message gives way: no turn in memory within 400 ms"),
                std::string::npos)
          << log;
    }
    EXPECT_TRUE(WsTestServer::wait_for([&] {
      return receiving.room->held() == 0 && receiving.space->held() == 0 &&
             receiving.open_files() == 0;
    })) << turn_comes;
    other.reset();
    EXPECT_EQ(receiving.room->turns_held(), 0u) << turn_comes;
  }
}

// A message being received that must go (refused by the spill space, a
// disk that is full, or told by the space that its room was taken back):
// closed at once with 1013 and the reason, the line in the log, and all it
// held given back; a refusal naming an earlier message is ignored.
TEST(WsSessionTest, RefusedMessageClosesWith1013AndItsReason) {
  struct Case {
    const char* name;
    std::uint64_t memory;
    std::uint64_t spill;
    bool disk_full;
    bool give_way;      // told from outside, as the spill space does
    bool stale;         // ... naming an earlier message
    std::string reason; // "" when nothing is refused
  };
  const Case cases[] = {
      {"told, in memory", 64 << 20, 64 << 20, false, true, false, "gives way (test)"},
      {"told, spilled", 64 << 10, 64 << 20, false, true, false, "gives way (test)"},
      {"told, naming an earlier message", 64 << 20, 64 << 20, false, true, true, ""},
      {"the spill space is full", 64 << 10, 1 << 20, false, false, false, SpillSpace::kFull},
      {"the disk is full", 64 << 10, 64 << 20, true, false, false,
       "the disk is full (No space left on device)"},
  };
  for (const Case& c : cases) {
    Receiving receiving(c.memory, c.spill);
    if (c.disk_full) {
      receiving.ops.write = [](int, const void*, std::size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
      };
    }
    WsTestServer::Setup setup{echo_handlers()};
    // The client's answer to the close goes inside the frame it left open,
    // so the node ends the connection at the close deadline.
    setup.options.session_timers.handshake_timeout = std::chrono::milliseconds(500);
    receiving.install(setup);
    WsTestServer server(setup);
    testing::internal::CaptureStderr();
    WsTestClient client(std::chrono::seconds(c.reason.empty() ? 1 : 10));
    ASSERT_FALSE(client.connect(server.port())) << c.name;
    ASSERT_FALSE(client.send_partial_text(4 << 20, std::string(2 << 20, ' '))) << c.name;
    if (c.give_way) {
      // Past the room of the spilled case: its bytes are on disk.
      ASSERT_TRUE(WsTestServer::wait_for([&] {
        return receiving.room->held() + receiving.space->held() >= (1 << 20);
      })) << c.name;
      const WsSession::Pointer session = receiving.session(0);
      ASSERT_TRUE(session) << c.name;
      session->give_way(c.stale ? 0 : 1, "gives way (test)");
    }
    const test::WsMessage end = client.read();
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.reason.empty()) {
      EXPECT_EQ(end.error, boost::asio::error::timed_out) << c.name;
      EXPECT_EQ(log.find("gives way"), std::string::npos) << c.name;
      continue;
    }
    EXPECT_FALSE(end.ok) << c.name;
    EXPECT_EQ(end.close_code, 1013) << c.name;
    EXPECT_EQ(end.close_reason, ("Try again later: " + c.reason).substr(0, 123)) << c.name;
    EXPECT_NE(log.find("]: message gives way: " + c.reason + " (received="), std::string::npos)
        << c.name << ": " << log;
    EXPECT_NE(log.find("), closing 1013"), std::string::npos) << c.name;
    EXPECT_TRUE(WsTestServer::wait_for([&] { return receiving.all_back(); })) << c.name;
  }
}

// The spill space full, a client within its share takes space back from
// the client furthest over its own: that client's message is closed 1013
// and the other goes on; a client asking past its share is refused itself.
TEST(WsSessionTest, SpillSpaceIsSharedMaxMinByClient) {
  struct Case {
    const char* name;
    std::size_t first_holds;   // what the first client's stalled message sends
    std::size_t second_sends;  // the second client's message, whole or not
    bool second_whole;
    int refused;               // which client is closed 1013 (1 or 2)
  };
  const Case cases[] = {
      {"the one over its share gives way", 1536 << 10, 1 << 20, true, 1},
      {"the one asking past its share is refused", 1 << 20, 1536 << 10, false, 2},
  };
  for (const Case& c : cases) {
    Receiving receiving(64 << 10, 2 << 20);
    WsSession::Handlers handlers;
    handlers.on_spilled = [](const WsSession::Pointer& session, SpilledMessage message) {
      session->send_text("got " + std::to_string(message.size()));
    };
    WsTestServer::Setup setup{handlers};
    setup.options.session_timers.handshake_timeout = std::chrono::milliseconds(500);
    receiving.install(setup);
    WsTestServer server(setup);
    testing::internal::CaptureStderr();
    WsTestClient first;
    ASSERT_FALSE(first.connect(server.port())) << c.name;
    ASSERT_FALSE(first.send_partial_text(4 << 20, std::string(c.first_holds, 'a'))) << c.name;
    ASSERT_TRUE(WsTestServer::wait_for([&] { return receiving.space->held() == c.first_holds; }))
        << c.name << ": " << receiving.space->held();
    WsTestClient second;
    ASSERT_FALSE(second.connect(server.port())) << c.name;
    if (c.second_whole) {
      second.send_text(std::string(c.second_sends, 'b'));
    } else {
      ASSERT_FALSE(second.send_partial_text(4 << 20, std::string(c.second_sends, 'b'))) << c.name;
    }
    WsTestClient& refused = c.refused == 1 ? first : second;
    const test::WsMessage end = refused.read();
    EXPECT_EQ(end.close_code, 1013) << c.name;
    EXPECT_EQ(end.close_reason, std::string("Try again later: ") + SpillSpace::kOverShare)
        << c.name;
    if (c.second_whole) {
      const test::WsMessage reply = second.read();
      EXPECT_TRUE(reply.ok) << c.name;
      EXPECT_EQ(reply.data, "got " + std::to_string(c.second_sends)) << c.name;
    } else {
      // The first keeps its space: nothing was taken from a client within
      // its share.
      EXPECT_EQ(receiving.space->held_by("c1"), c.first_holds) << c.name;
    }
    testing::internal::GetCapturedStderr();
  }
}

// A handler that finishes its message off the strand holds the session's
// reading (WsSession::hold_reading): the messages behind it wait unread and
// the message keeps its room until the hold goes, whatever happened to the
// connection meanwhile.
// Past the probe: the message takes room for more reads than one.
const std::string kHeld = std::string(4096, 'h');

// Holds the reading after kHeld and hands the hold over to the test;
// records what was delivered, whether a hold was still alive then, and the
// room held when the hold was let go.
struct HoldingPeer {
  Receiving receiving{64 << 20};
  std::mutex mutex;
  std::shared_ptr<void> hold;
  std::weak_ptr<void> watch;
  std::weak_ptr<WsSession> seen;  // the session that held
  std::vector<std::string> delivered;
  std::vector<bool> delivered_while_held;
  std::atomic<std::uint64_t> room_at_release{0};

  WsTestServer::Setup setup() {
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
    WsTestServer::Setup setup{handlers};
    receiving.install(setup);
    return setup;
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
      room_at_release = receiving.room->held();
      taken.reset();
    }).join();
  }
};

TEST(WsSessionHoldTest, LaterMessagesWaitUnreadAndInOrderUntilTheHoldGoes) {
  HoldingPeer peer;
  WsTestServer server(peer.setup());
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.send_text(kHeld);
  client.send_text("second");
  client.send_binary("third");
  ASSERT_TRUE(WsTestServer::wait_for([&] { return peer.held(); }));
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
  // The held message kept its room, and only it, until the hold went.
  EXPECT_EQ(peer.room_at_release.load(), kHeld.size());
  EXPECT_TRUE(WsTestServer::wait_for([&] { return peer.receiving.all_back(); }));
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
    WsTestServer server(peer.setup());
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
    EXPECT_EQ(peer.receiving.room->held(), kHeld.size()) << c.name;
    peer.release_from_another_thread([&] {
      // The held work may still reply: it is dropped, not sent.
      if (auto session = peer.seen.lock()) session->send_text("late");
    });
    ASSERT_TRUE(WsTestServer::wait_for(
        [&] { return server.closes.load() == 1 && peer.receiving.all_back(); }))
        << c.name << ": closes " << server.closes.load() << ", room "
        << peer.receiving.room->held();
    EXPECT_EQ(peer.room_at_release.load(), kHeld.size()) << c.name;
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
    EXPECT_EQ(server.closes.load(), 1) << c.name;
  }
}

}  // namespace
}  // namespace qel::transport
